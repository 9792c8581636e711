#include "pe_machine.h"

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

namespace pe_machine {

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
