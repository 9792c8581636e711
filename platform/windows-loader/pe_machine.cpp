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

namespace pe_machine {

Stop stoppedAt(const void *context) {
    const auto &machine = static_cast<const ucontext_t *>(context)->uc_mcontext;
#if defined(__aarch64__)
    constexpr std::uint32_t kFastFail = 0xD43E0060; // brk #0xF003
    const auto pc = static_cast<std::uintptr_t>(machine.pc);
    std::uint32_t instruction = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the context holds the address as a number.
    std::memcpy(&instruction, reinterpret_cast<const void *>(pc), sizeof instruction);
    return {pc, instruction == kFastFail ? static_cast<long>(machine.regs[0]) : -1};
#else
#if defined(__i386__)
    const auto pc = static_cast<std::uintptr_t>(machine.gregs[REG_EIP]);
    const auto code = static_cast<long>(machine.gregs[REG_ECX]);
#else
    const auto pc = static_cast<std::uintptr_t>(machine.gregs[REG_RIP]);
    const auto code = static_cast<long>(machine.gregs[REG_RCX] & 0xFFFFFFFF);
#endif
    constexpr unsigned char kFastFail[] = {0xCD, 0x29}; // int 0x29
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the context holds the address as a number.
    const auto *at = reinterpret_cast<const void *>(pc);
    return {pc, std::memcmp(at, kFastFail, sizeof kFastFail) == 0 ? code : -1};
#endif
}

void callEntry4(Entry4 entry, const char *name, void *env, void *receiver, std::int32_t first,
                std::int32_t second) {
#if defined(__i386__)
    constexpr int kArgumentBytes = 16;
    const int moved = peStackMovedBy(entry, env, receiver, first, second);
    if (moved != 0) {
        std::fprintf(stderr,
                     "PE entry %s removed %d bytes of arguments from the stack, not %d "
                     "(__stdcall)\n",
                     name, kArgumentBytes + moved, kArgumentBytes);
        std::abort();
    }
#else
    (void)name;
    entry(env, receiver, first, second);
#endif
}

namespace {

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
    return std::printf(piece.c_str(), __builtin_va_arg(args, Argument));
}

} // namespace

int printFormatted(const char *format, PE_VA_LIST &args) {
    int written = 0;
    // Each piece holds one conversion at most, printed with the one argument it takes.
    for (const char *piece = format; *piece != '\0';) {
        const char *at = std::strchr(piece, '%');
        if (at == nullptr) {
            written += std::printf("%s", piece);
            break;
        }
        const char *conversion = at + 1 + std::strspn(at + 1, kFormatFlags);
        if (*conversion == '\0') {
            unhandledFormat(format);
        }
        const std::string text(piece, conversion + 1);
        switch (*conversion) {
        case '%':
            written += std::printf("%.*s%%", static_cast<int>(at - piece), piece);
            break;
        case 'd':
        case 'i':
        case 'c':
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
        default:
            unhandledFormat(format);
        }
        piece = conversion + 1;
    }
    return written;
}

} // namespace pe_machine
