// Runs the test loader on a DLL outside the JVM.
//
//   pe_image_check relocates FIXTURE_DLL
//     Maps the loader's fixture, whose data holds absolute addresses, and checks that it
//     lies elsewhere than its preferred base and that its export reads them right.
//   pe_image_check refuses DLL
//     Maps the DLL with no bindings in a child process, which the loader must end with its
//     message (on standard error); succeeds only when it does.
#include "pe_image.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using FixtureWord = const char *(*)(int);

int relocates(const char *path) {
    const PeImage image(path, {});
    const auto base = reinterpret_cast<std::uintptr_t>(image.base());
    auto *word = reinterpret_cast<FixtureWord>(image.exported("fixtureWord"));
    const bool elsewhere = base != image.preferredBase();
    const bool read = std::strcmp(word(0), "first") == 0 && std::strcmp(word(1), "second") == 0;
    std::printf("mapped at 0x%llx, preferred 0x%llx; words \"%s\" \"%s\"\n",
                static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(image.preferredBase()), word(0), word(1));
    return elsewhere && read ? 0 : 1;
}

int refuses(const char *path) {
    const pid_t child = fork();
    if (child == 0) {
        const PeImage image(path, {});
        std::printf("mapped %s, which should have been refused\n", path);
        return 0;
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::perror("pe_image_check");
        return 2;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "relocates") == 0) {
        return relocates(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "refuses") == 0) {
        return refuses(argv[2]);
    }
    std::fprintf(stderr, "usage: pe_image_check relocates|refuses DLL\n");
    return 2;
}
