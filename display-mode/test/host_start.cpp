// The test host's start where Debian has no C runtime for the architecture (ARM64): what the
// C runtime's start-up would do, on the Windows C runtime's own functions. Left out: static
// constructors and atexit handlers (the host has none), wide-character and environment
// arguments, and the C runtime's own printf family, which the host takes from msvcrt.dll.
#include <stdio.h>
#include <stdlib.h>

extern "C" int __getmainargs(int *argc, char ***argv, char ***env, int expandWildcards,
                             int *startInfo);

int main(int argc, char **argv);

namespace {

FILE *standardStream(unsigned index) {
    return &__iob_func()[index];
}

} // namespace

// The headers reach stdin, stdout and stderr through __acrt_iob_func, which the Universal C
// runtime exports and msvcrt.dll does not: its pointer, as an import would fill it.
extern "C" FILE *(*__imp___acrt_iob_func)(unsigned) = &standardStream;

extern "C" void mainCRTStartup() {
    int argc = 0;
    char **argv = nullptr;
    char **env = nullptr;
    int startInfo = 0;
    if (__getmainargs(&argc, &argv, &env, 0, &startInfo) != 0) {
        exit(100);
    }
    exit(main(argc, argv));
}
