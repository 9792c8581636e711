// What a C runtime would give a hardened DLL, for ours, which links none: the load
// configuration that tells Windows where the stack cookie and the Control Flow Guard pointers
// are, the cookie itself, the guard's defaults and the cookie check's failure. Windows' loader replaces the
// cookie and may replace the guard pointers when it maps the DLL; until then they hold what
// Windows takes for "not set": the documented default cookie, and checks that let every call
// pass.
#if defined(__i386__)
#define SYMBOL(name) _##name
#define WORD .long
#define WORD_SIZE 2
#define DEFAULT_COOKIE 0xBB40E64E
#elif defined(__x86_64__) || defined(__aarch64__)
#define SYMBOL(name) name
#define WORD .quad
#define WORD_SIZE 3
#define DEFAULT_COOKIE 0x00002B992DDFA232
#else
#error "a Windows DLL is built for x86, x64 or ARM64"
#endif

// No handler and no address-taken function here: the guard's function table gets none of ours.
    .def @feat.00
    .scl 3
    .type 0
    .endef
    .globl @feat.00
    .set @feat.00, 0x800

// Failed cookie checks end the process at once, as FAST_FAIL_STACK_COOKIE_CHECK_FAILURE (the
// process's status is then STATUS_STACK_BUFFER_OVERRUN): nothing of the corrupt frame runs.
#define FAST_FAIL_STACK_COOKIE_CHECK_FAILURE 2

    .text
    .globl SYMBOL(__stack_chk_fail)
    .p2align 4
SYMBOL(__stack_chk_fail):
#if defined(__aarch64__)
    mov x0, #FAST_FAIL_STACK_COOKIE_CHECK_FAILURE
    brk #0xF003
#else
    mov $FAST_FAIL_STACK_COOKIE_CHECK_FAILURE, %ecx
    int $0x29
#endif

// The guard's checks until the loader sets its own let every target pass: the check returns,
// and x64's dispatch jumps to its target, in RAX.
    .p2align 4
guardCheckNone:
    ret
#if defined(__x86_64__)
    .p2align 4
guardDispatchNone:
    jmp *%rax
#endif

    .data
    .p2align WORD_SIZE
    .globl SYMBOL(__stack_chk_guard)
SYMBOL(__stack_chk_guard):
    WORD DEFAULT_COOKIE

    .section .rdata,"dr"
    .p2align WORD_SIZE
    .globl SYMBOL(__guard_check_icall_fptr)
SYMBOL(__guard_check_icall_fptr):
    WORD guardCheckNone
#if defined(__x86_64__)
    .globl SYMBOL(__guard_dispatch_icall_fptr)
SYMBOL(__guard_dispatch_icall_fptr):
    WORD guardDispatchNone
#define GUARD_DISPATCH SYMBOL(__guard_dispatch_icall_fptr)
#else
#define GUARD_DISPATCH 0
#endif

// IMAGE_LOAD_CONFIG_DIRECTORY, at the size Windows 10 and 11 read; the linker fills in the
// guard's tables, counts and flags.
    .p2align WORD_SIZE
    .globl SYMBOL(_load_config_used)
SYMBOL(_load_config_used):
    .long loadConfigEnd - SYMBOL(_load_config_used) // Size
    .long 0                                         // TimeDateStamp
    .short 0, 0                                     // MajorVersion, MinorVersion
    .long 0, 0, 0                                   // GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout
#if defined(__i386__)
    .long 0, 0, 0, 0, 0                             // DeCommitFreeBlockThreshold to VirtualMemoryThreshold
    .long 0, 0                                      // ProcessHeapFlags, ProcessAffinityMask
#else
    .quad 0, 0, 0, 0, 0, 0                          // DeCommitFreeBlockThreshold to ProcessAffinityMask
    .long 0                                         // ProcessHeapFlags
#endif
    .short 0, 0                                     // CSDVersion, DependentLoadFlags
    WORD 0                                          // EditList
    WORD SYMBOL(__stack_chk_guard)                  // SecurityCookie
    WORD 0, 0                                       // SEHandlerTable, SEHandlerCount: no handlers
    WORD SYMBOL(__guard_check_icall_fptr)           // GuardCFCheckFunctionPointer
    WORD GUARD_DISPATCH                             // GuardCFDispatchFunctionPointer
    WORD SYMBOL(__guard_fids_table)                 // GuardCFFunctionTable
    WORD SYMBOL(__guard_fids_count)                 // GuardCFFunctionCount
    .long SYMBOL(__guard_flags)                     // GuardFlags
    .short 0, 0                                     // CodeIntegrity: Flags, Catalog
    .long 0, 0                                      // CodeIntegrity: CatalogOffset, Reserved
    WORD SYMBOL(__guard_iat_table)                  // GuardAddressTakenIatEntryTable
    WORD SYMBOL(__guard_iat_count)                  // GuardAddressTakenIatEntryCount
    WORD SYMBOL(__guard_longjmp_table)              // GuardLongJumpTargetTable
    WORD SYMBOL(__guard_longjmp_count)              // GuardLongJumpTargetCount
    // DynamicValueRelocTable to GuardMemcpyFunctionPointer: none of them used.
#if defined(__i386__)
    .zero 0xC0 - 0x78
#else
    .zero 0x140 - 0xC0
#endif
loadConfigEnd:
