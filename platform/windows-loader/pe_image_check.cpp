// Runs the test loader on a DLL outside the JVM.
//
//   pe_image_check relocates FIXTURE_DLL
//     Maps the loader's fixture, whose data holds absolute addresses, and checks that it
//     lies elsewhere than its preferred base and that its export reads them right.
//   pe_image_check calls FIXTURE_DLL
//     Calls the fixture's entry as a Windows JVM calls a JNI entry, and checks what it got.
//   pe_image_check refuses DLL
//     Maps the DLL with no bindings in a child process, which the loader must end with its
//     message (on standard error); succeeds only when it does.
//   pe_image_check refuses-entry FIXTURE_DLL
//     Calls the fixture's __cdecl entry as a JNI entry in a child process, which must end it
//     likewise (x86 only, where the two conventions differ).
#include "pe_image.h"
#include "pe_machine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using FixtureWord = PE_CDECL const char *(*)(int);

std::string entryName(const char *plain) {
    return std::string(plain) +
           (pe_machine::kStdcallSuffix != nullptr ? pe_machine::kStdcallSuffix : "");
}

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

int calls(const char *path) {
    const PeImage image(path, {});
    const std::string name = entryName("fixtureEntry");
    pe_machine::callEntry4(reinterpret_cast<pe_machine::Entry4>(image.exported(name)), name.c_str(),
                           nullptr, nullptr, 1234, -5678);
    const auto *received = static_cast<const int *>(image.exported("fixtureReceived"));
    std::printf("%s received null and null: %s, %d, %d\n", name.c_str(),
                received[0] == 1 ? "yes" : "no", received[1], received[2]);
    return received[0] == 1 && received[1] == 1234 && received[2] == -5678 ? 0 : 1;
}

// Whether a child that runs what must fail is ended by the loader.
template <typename Run> int endsTheChild(Run run) {
    const pid_t child = fork();
    if (child == 0) {
        run();
        return 0;
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::perror("pe_image_check");
        return 2;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? 0 : 1;
}

int refuses(const char *path) {
    return endsTheChild([path] {
        const PeImage image(path, {});
        std::printf("mapped %s, which should have been refused\n", path);
    });
}

int refusesEntry(const char *path) {
    return endsTheChild([path] {
        const PeImage image(path, {});
        pe_machine::callEntry4(
            reinterpret_cast<pe_machine::Entry4>(image.exported("fixtureCdeclEntry")),
            "fixtureCdeclEntry", nullptr, nullptr, 1, 2);
        std::printf("called fixtureCdeclEntry, which should have been refused\n");
    });
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "relocates") == 0) {
        return relocates(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "calls") == 0) {
        return calls(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "refuses") == 0) {
        return refuses(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "refuses-entry") == 0) {
        return refusesEntry(argv[2]);
    }
    std::fprintf(stderr, "usage: pe_image_check relocates|calls|refuses|refuses-entry DLL\n");
    return 2;
}
