/*
 * Carries the parts of running Windows code on Linux that depend on the processor, much of it as
 * assembly chosen by architecture. callEntry4 enters a DLL function in the Windows convention and
 * on x86 measures the stack through peStackMovedBy. The guard stubs stand between Windows code and
 * peGuardChecked, which gets the target as its first argument; peGuardProbe calls such a stub with
 * marked registers, so that a test can see which of them changed. stoppedAt reads a signal's
 * context, and printFormatted feeds a Windows argument list to the host's printf one conversion at
 * a time.
 */
#include "pe_machine.h"

#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__i386__)
// Calls entry(a, b, c, d) with the arguments on the stack and returns how far the stack
// pointer moved across the call: 0 when the entry removed its 16 bytes, as __stdcall does.
extern "C" int peStackMovedBy(pe_machine::Entry4 entry, void *a, void *b, std::int32_t c,
                              std::int32_t d);
// ESI holds the stack pointer from before the four pushes, and a callee must keep ESI, so the
// subtraction after the call measures only what the entry left behind. The pushes move ESP down by
// 16: an entry ending in ret 16 brings it back to ESI and gives 0, while a plain ret leaves it 16
// below and gives -16. Reloading ESP from ESI lets the pops work in either case. The pushes run
// from d at 24(%ebp) to a at 12(%ebp), because the first argument must lie lowest.
asm(".text\n"
    ".globl peStackMovedBy\n"
    ".hidden peStackMovedBy\n"
    ".type peStackMovedBy, @function\n"
    "peStackMovedBy:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  movl %esp, %esi\n"
    "  pushl 24(%ebp)\n"
    "  pushl 20(%ebp)\n"
    "  pushl 16(%ebp)\n"
    "  pushl 12(%ebp)\n"
    "  call *8(%ebp)\n"
    "  movl %esp, %eax\n"
    "  subl %esi, %eax\n"
    "  movl %esi, %esp\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n"
    ".size peStackMovedBy, .-peStackMovedBy\n");
#endif

// The guard's checks save what the caller's convention keeps (here: everything, the flags and
// the x87 and vector state too), align the stack as Linux code expects, and call
// peGuardChecked with the target.
#if defined(__i386__)
asm(".text\n"
    ".globl peGuardCheck\n"
    ".hidden peGuardCheck\n"
    ".type peGuardCheck, @function\n"
    "peGuardCheck:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushal\n"
    "  pushfl\n"
    "  andl $-16, %esp\n"
    "  subl $512, %esp\n"
    "  fxsave (%esp)\n"
    "  subl $12, %esp\n"
    "  pushl %ecx\n"
    "  call peGuardChecked\n"
    "  fxrstor 16(%esp)\n"
    "  leal -36(%ebp), %esp\n"
    "  popfl\n"
    "  popal\n"
    "  popl %ebp\n"
    "  ret\n"
    ".size peGuardCheck, .-peGuardCheck\n");
#elif defined(__x86_64__)
// clang-format off
#define PE_GUARD_X64(name, target, leave)                                                          \
    ".globl " name "\n"                                                                            \
    ".hidden " name "\n"                                                                           \
    ".type " name ", @function\n" name ":\n"                                                       \
    "  pushq %rbp\n"                                                                               \
    "  movq %rsp, %rbp\n"                                                                          \
    "  pushfq\n"                                                                                   \
    "  pushq %rax\n"                                                                               \
    "  pushq %rcx\n"                                                                               \
    "  pushq %rdx\n"                                                                               \
    "  pushq %rsi\n"                                                                               \
    "  pushq %rdi\n"                                                                               \
    "  pushq %r8\n"                                                                                \
    "  pushq %r9\n"                                                                                \
    "  pushq %r10\n"                                                                               \
    "  pushq %r11\n"                                                                               \
    "  andq $-16, %rsp\n"                                                                          \
    "  subq $512, %rsp\n"                                                                          \
    "  fxsave64 (%rsp)\n"                                                                          \
    "  movq " target ", %rdi\n"                                                                    \
    "  call peGuardChecked\n"                                                                      \
    "  fxrstor64 (%rsp)\n"                                                                         \
    "  leaq -80(%rbp), %rsp\n"                                                                     \
    "  popq %r11\n"                                                                                \
    "  popq %r10\n"                                                                                \
    "  popq %r9\n"                                                                                 \
    "  popq %r8\n"                                                                                 \
    "  popq %rdi\n"                                                                                \
    "  popq %rsi\n"                                                                                \
    "  popq %rdx\n"                                                                                \
    "  popq %rcx\n"                                                                                \
    "  popq %rax\n"                                                                                \
    "  popfq\n"                                                                                    \
    "  popq %rbp\n" leave ".size " name ", .-" name "\n"
// Both stubs save the flags and the nine integer registers that Linux's convention lets
// peGuardChecked change; RBX and R12 to R15 it must keep itself. These ten pushes take 80 bytes,
// so leaq -80(%rbp) finds them however far the alignment moved RSP. fxsave64 needs a 16-byte
// aligned area, and its 512 bytes leave RSP aligned for the call. The dispatch jumps last, with
// RAX restored and RSP at the caller's return address, so the target returns straight to the
// caller.
asm(".text\n" PE_GUARD_X64("peGuardCheck", "%rcx", "  ret\n")
        PE_GUARD_X64("peGuardDispatch", "%rax", "  jmp *%rax\n"));
// clang-format on
#elif defined(__aarch64__)
asm(".text\n"
    ".globl peGuardCheck\n"
    ".hidden peGuardCheck\n"
    ".type peGuardCheck, %function\n"
    "peGuardCheck:\n"
    "  stp x29, x30, [sp, #-16]!\n"
    "  mov x29, sp\n"
    "  sub sp, sp, #672\n"
    "  stp x0, x1, [sp, #0]\n"
    "  stp x2, x3, [sp, #16]\n"
    "  stp x4, x5, [sp, #32]\n"
    "  stp x6, x7, [sp, #48]\n"
    "  stp x8, x9, [sp, #64]\n"
    "  stp x10, x11, [sp, #80]\n"
    "  stp x12, x13, [sp, #96]\n"
    "  stp x14, x15, [sp, #112]\n"
    "  stp x16, x17, [sp, #128]\n"
    "  mrs x9, nzcv\n"
    "  stp x18, x9, [sp, #144]\n"
    "  stp q0, q1, [sp, #160]\n"
    "  stp q2, q3, [sp, #192]\n"
    "  stp q4, q5, [sp, #224]\n"
    "  stp q6, q7, [sp, #256]\n"
    "  stp q8, q9, [sp, #288]\n"
    "  stp q10, q11, [sp, #320]\n"
    "  stp q12, q13, [sp, #352]\n"
    "  stp q14, q15, [sp, #384]\n"
    "  stp q16, q17, [sp, #416]\n"
    "  stp q18, q19, [sp, #448]\n"
    "  stp q20, q21, [sp, #480]\n"
    "  stp q22, q23, [sp, #512]\n"
    "  stp q24, q25, [sp, #544]\n"
    "  stp q26, q27, [sp, #576]\n"
    "  stp q28, q29, [sp, #608]\n"
    "  stp q30, q31, [sp, #640]\n"
    "  mov x0, x15\n"
    "  bl peGuardChecked\n"
    "  ldp q30, q31, [sp, #640]\n"
    "  ldp q28, q29, [sp, #608]\n"
    "  ldp q26, q27, [sp, #576]\n"
    "  ldp q24, q25, [sp, #544]\n"
    "  ldp q22, q23, [sp, #512]\n"
    "  ldp q20, q21, [sp, #480]\n"
    "  ldp q18, q19, [sp, #448]\n"
    "  ldp q16, q17, [sp, #416]\n"
    "  ldp q14, q15, [sp, #384]\n"
    "  ldp q12, q13, [sp, #352]\n"
    "  ldp q10, q11, [sp, #320]\n"
    "  ldp q8, q9, [sp, #288]\n"
    "  ldp q6, q7, [sp, #256]\n"
    "  ldp q4, q5, [sp, #224]\n"
    "  ldp q2, q3, [sp, #192]\n"
    "  ldp q0, q1, [sp, #160]\n"
    "  ldp x18, x9, [sp, #144]\n"
    "  msr nzcv, x9\n"
    "  ldp x16, x17, [sp, #128]\n"
    "  ldp x14, x15, [sp, #112]\n"
    "  ldp x12, x13, [sp, #96]\n"
    "  ldp x10, x11, [sp, #80]\n"
    "  ldp x8, x9, [sp, #64]\n"
    "  ldp x6, x7, [sp, #48]\n"
    "  ldp x4, x5, [sp, #32]\n"
    "  ldp x2, x3, [sp, #16]\n"
    "  ldp x0, x1, [sp, #0]\n"
    "  mov sp, x29\n"
    "  ldp x29, x30, [sp], #16\n"
    "  ret\n"
    ".size peGuardCheck, .-peGuardCheck\n");
#endif

// peGuardProbe sets each probed register to 0x100 plus its index in kProbed, and stores them
// after the check in that order.
#if defined(__i386__)
asm(".text\n"
    ".globl peGuardProbe\n"
    ".hidden peGuardProbe\n"
    ".type peGuardProbe, @function\n"
    "peGuardProbe:\n"
    "  pushl %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 24(%esp), %ecx\n"
    "  movl $0x100, %eax\n"
    "  movl $0x102, %edx\n"
    "  movl $0x103, %ebx\n"
    "  movl $0x104, %esi\n"
    "  movl $0x105, %edi\n"
    "  movl $0x106, %ebp\n"
    "  call *20(%esp)\n"
    "  pushl %eax\n"
    "  movl 32(%esp), %eax\n"
    "  popl (%eax)\n"
    "  movl %ecx, 4(%eax)\n"
    "  movl %edx, 8(%eax)\n"
    "  movl %ebx, 12(%eax)\n"
    "  movl %esi, 16(%eax)\n"
    "  movl %edi, 20(%eax)\n"
    "  movl %ebp, 24(%eax)\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n"
    ".size peGuardProbe, .-peGuardProbe\n");
#elif defined(__x86_64__)
// The six pushes and the 56 bytes leave RSP 16-byte aligned, with the check at 32(%rsp) and the
// result array at 40(%rsp), above the shadow space. The mov instructions leave the flags of testl
// alone, so the two cmov pick one place for the target: RAX if inRax is set, RCX otherwise. They
// must run before RSI, which carries the target, gets its 0x104. After the call, pushing RAX frees
// it to hold the array's address and shifts that slot to 48(%rsp); popq then stores the pushed
// value at index 0.
asm(".text\n"
    ".globl peGuardProbe\n"
    ".hidden peGuardProbe\n"
    ".type peGuardProbe, @function\n"
    "peGuardProbe:\n"
    "  pushq %rbp\n"
    "  pushq %rbx\n"
    "  pushq %r12\n"
    "  pushq %r13\n"
    "  pushq %r14\n"
    "  pushq %r15\n"
    // Windows code calls with the stack aligned and 32 bytes of shadow space below the slots.
    "  subq $56, %rsp\n"
    "  movq %rdi, 32(%rsp)\n"
    "  movq %rdx, 40(%rsp)\n"
    "  testl %ecx, %ecx\n"
    "  movq $0x100, %rax\n"
    "  movq $0x101, %rcx\n"
    "  cmovneq %rsi, %rax\n"
    "  cmoveq %rsi, %rcx\n"
    "  movq $0x102, %rdx\n"
    "  movq $0x103, %rbx\n"
    "  movq $0x104, %rsi\n"
    "  movq $0x105, %rdi\n"
    "  movq $0x106, %r8\n"
    "  movq $0x107, %r9\n"
    "  movq $0x108, %r10\n"
    "  movq $0x109, %r11\n"
    "  movq $0x10a, %r12\n"
    "  movq $0x10b, %r13\n"
    "  movq $0x10c, %r14\n"
    "  movq $0x10d, %r15\n"
    "  movq $0x10e, %rbp\n"
    "  call *32(%rsp)\n"
    "  pushq %rax\n"
    "  movq 48(%rsp), %rax\n"
    "  popq (%rax)\n"
    "  movq %rcx, 8(%rax)\n"
    "  movq %rdx, 16(%rax)\n"
    "  movq %rbx, 24(%rax)\n"
    "  movq %rsi, 32(%rax)\n"
    "  movq %rdi, 40(%rax)\n"
    "  movq %r8, 48(%rax)\n"
    "  movq %r9, 56(%rax)\n"
    "  movq %r10, 64(%rax)\n"
    "  movq %r11, 72(%rax)\n"
    "  movq %r12, 80(%rax)\n"
    "  movq %r13, 88(%rax)\n"
    "  movq %r14, 96(%rax)\n"
    "  movq %r15, 104(%rax)\n"
    "  movq %rbp, 112(%rax)\n"
    "  addq $56, %rsp\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  ret\n"
    ".size peGuardProbe, .-peGuardProbe\n");
#elif defined(__aarch64__)
// X16 carries the check's address into the call and the array's address after it, which is why
// kProbed leaves it out. The target moves to X15 before X1 is overwritten. From X17 on, the index
// is one less than the register's number: X17 is at index 16 and gets 0x110, and X29 is at index
// 28, gets 0x11c and is stored at byte 224. X29 and X30 come back from the stack, since the probe
// overwrites the one and blr the other.
asm(".text\n"
    ".globl peGuardProbe\n"
    ".hidden peGuardProbe\n"
    ".type peGuardProbe, %function\n"
    "peGuardProbe:\n"
    "  stp x29, x30, [sp, #-112]!\n"
    "  stp x19, x20, [sp, #16]\n"
    "  stp x21, x22, [sp, #32]\n"
    "  stp x23, x24, [sp, #48]\n"
    "  stp x25, x26, [sp, #64]\n"
    "  stp x27, x28, [sp, #80]\n"
    "  stp x0, x2, [sp, #96]\n"
    "  mov x15, x1\n"
    "  ldr x16, [sp, #96]\n"
    "  mov x0, #0x100\n"
    "  mov x1, #0x101\n"
    "  mov x2, #0x102\n"
    "  mov x3, #0x103\n"
    "  mov x4, #0x104\n"
    "  mov x5, #0x105\n"
    "  mov x6, #0x106\n"
    "  mov x7, #0x107\n"
    "  mov x8, #0x108\n"
    "  mov x9, #0x109\n"
    "  mov x10, #0x10a\n"
    "  mov x11, #0x10b\n"
    "  mov x12, #0x10c\n"
    "  mov x13, #0x10d\n"
    "  mov x14, #0x10e\n"
    "  mov x17, #0x110\n"
    "  mov x18, #0x111\n"
    "  mov x19, #0x112\n"
    "  mov x20, #0x113\n"
    "  mov x21, #0x114\n"
    "  mov x22, #0x115\n"
    "  mov x23, #0x116\n"
    "  mov x24, #0x117\n"
    "  mov x25, #0x118\n"
    "  mov x26, #0x119\n"
    "  mov x27, #0x11a\n"
    "  mov x28, #0x11b\n"
    "  mov x29, #0x11c\n"
    "  blr x16\n"
    "  ldr x16, [sp, #104]\n"
    "  stp x0, x1, [x16, #0]\n"
    "  stp x2, x3, [x16, #16]\n"
    "  stp x4, x5, [x16, #32]\n"
    "  stp x6, x7, [x16, #48]\n"
    "  stp x8, x9, [x16, #64]\n"
    "  stp x10, x11, [x16, #80]\n"
    "  stp x12, x13, [x16, #96]\n"
    "  stp x14, x15, [x16, #112]\n"
    "  stp x17, x18, [x16, #128]\n"
    "  stp x19, x20, [x16, #144]\n"
    "  stp x21, x22, [x16, #160]\n"
    "  stp x23, x24, [x16, #176]\n"
    "  stp x25, x26, [x16, #192]\n"
    "  stp x27, x28, [x16, #208]\n"
    "  str x29, [x16, #224]\n"
    "  ldp x19, x20, [sp, #16]\n"
    "  ldp x21, x22, [sp, #32]\n"
    "  ldp x23, x24, [sp, #48]\n"
    "  ldp x25, x26, [sp, #64]\n"
    "  ldp x27, x28, [sp, #80]\n"
    "  ldp x29, x30, [sp], #112\n"
    "  ret\n"
    ".size peGuardProbe, .-peGuardProbe\n");
#endif

// The probe's target, which returns at once.
asm(".text\n"
    ".globl peGuardProbeTarget\n"
    ".hidden peGuardProbeTarget\n"
    ".type peGuardProbeTarget, %function\n"
    "peGuardProbeTarget:\n"
    "  ret\n"
    ".size peGuardProbeTarget, .-peGuardProbeTarget\n");

namespace pe_machine {

// The context must be the ucontext_t that a signal handler receives. The instruction is read from
// memory at pc, so pc must point at readable code.
Stop stoppedAt(const void *context) {
    const auto &machine = static_cast<const ucontext_t *>(context)->uc_mcontext;
#if defined(__aarch64__)
    // A brk is 0xD4200000 with its 16-bit operand shifted left by 5: 0xF003 gives 0x1E0060, and
    // together they make 0xD43E0060.
    constexpr std::uint32_t kFastFail = 0xD43E0060; // brk #0xF003
    const auto pc = static_cast<std::uintptr_t>(machine.pc);
    std::uint32_t instruction = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the context holds the address as a number.
    std::memcpy(&instruction, reinterpret_cast<const void *>(pc), sizeof instruction);
    // The fast-fail code is passed in X0, which means something here only when the instruction
    // matched.
    return {pc, instruction == kFastFail ? static_cast<long>(machine.regs[0]) : -1};
#else
#if defined(__i386__)
    const auto pc = static_cast<std::uintptr_t>(machine.gregs[REG_EIP]);
    const auto code = static_cast<long>(machine.gregs[REG_ECX]);
#else
    const auto pc = static_cast<std::uintptr_t>(machine.gregs[REG_RIP]);
    // The code is the 32-bit ECX, so the upper half of RCX is dropped. As long has 64 bits here,
    // no code can come out as the -1 that means no fast fail.
    const auto code = static_cast<long>(machine.gregs[REG_RCX] & 0xFFFFFFFF);
#endif
    constexpr unsigned char kFastFail[] = {0xCD, 0x29}; // int 0x29
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the context holds the address as a number.
    const auto *at = reinterpret_cast<const void *>(pc);
    // A trapped int 0x29 leaves pc on the instruction itself, not behind it, so its two bytes are
    // compared right there.
    return {pc, std::memcmp(at, kFastFail, sizeof kFastFail) == 0 ? code : -1};
#endif
}

void callEntry4(Entry4 entry, const char *name, void *env, void *receiver, std::int32_t first,
                std::int32_t second) {
#if defined(__i386__)
    constexpr int kArgumentBytes = 16;
    const int moved = peStackMovedBy(entry, env, receiver, first, second);
    // A __cdecl entry removes nothing: moved is -16 and the message reports 16 - 16 = 0 bytes. An
    // entry that removes 8 gives -8 and is reported with 8.
    if (moved != 0) {
        std::fprintf(stderr,
                     "PE entry %s removed %d bytes of arguments from the stack, not %d "
                     "(__stdcall)\n",
                     name, kArgumentBytes + moved, kArgumentBytes);
        std::abort();
    }
#else
    (void)name;
    // Outside x86 the callee removes no arguments from the stack, so there is nothing to measure;
    // the type Entry4 makes the compiler use the Windows convention.
    entry(env, receiver, first, second);
#endif
}

namespace {

// Covers flags, width and precision together. A '*' or a length letter is left out on purpose: the
// scan stops there, and the character is then refused as an unknown conversion.
constexpr char kFormatFlags[] = "-+ #0123456789.";

[[noreturn]] void unhandledFormat(const char *format) {
    std::fprintf(stderr,
                 "PE printf: format \"%s\" has a conversion that Windows and Linux pass "
                 "differently, which this loader does not handle\n",
                 format);
    std::abort();
}

// Prints one piece of a format, with its one conversion, of an argument of type Argument.
template <typename Argument> int printOne(const std::string &piece, PE_VA_LIST &args) {
    // The list is a reference, so taking an argument here moves the caller's list on to the next
    // one. Argument must match what the conversion in the piece expects.
    return std::printf(piece.c_str(), __builtin_va_arg(args, Argument));
}

} // namespace

int printFormatted(const char *format, PE_VA_LIST &args) {
    int written = 0;
    // Each piece holds one conversion at most, printed with the one argument it takes.
    for (const char *piece = format; *piece != '\0';) {
        const char *at = std::strchr(piece, '%');
        // The rest holds no conversion and is printed as data, through "%s".
        if (at == nullptr) {
            written += std::printf("%s", piece);
            break;
        }
        // For "%-5d" the scan skips "-5" and conversion points at the 'd'.
        const char *conversion = at + 1 + std::strspn(at + 1, kFormatFlags);
        // A format that ends inside a conversion, such as "50%", stops here; going on would step
        // past the terminator.
        if (*conversion == '\0') {
            unhandledFormat(format);
        }
        // The piece runs from the text before the '%' through the conversion letter: "w=%d h=%d"
        // is cut into "w=%d" and " h=%d".
        const std::string text(piece, conversion + 1);
        switch (*conversion) {
        case '%':
            // This takes no argument. The text before it is printed by length, because the piece
            // is not terminated there.
            written += std::printf("%.*s%%", static_cast<int>(at - piece), piece);
            break;
        case 'd':
        case 'i':
        case 'c':
            // A char passed through "..." is promoted to int, so 'c' is read as one too.
            written += printOne<int>(text, args);
            break;
        case 'u':
        case 'x':
        case 'X':
            written += printOne<unsigned>(text, args);
            break;
        case 's':
            written += printOne<const char *>(text, args);
            break;
        case 'p':
            written += printOne<void *>(text, args);
            break;
        // A length such as the 'l' of "%ld" ends up here: long has 32 bits on Windows but 64 on
        // 64-bit Linux. Pieces before it have already been printed.
        default:
            unhandledFormat(format);
        }
        piece = conversion + 1;
    }
    return written;
}

} // namespace pe_machine
