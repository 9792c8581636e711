// Runs the test loader on a DLL outside the JVM.
//
//   pe_image_check relocates FIXTURE_DLL
//     Maps the loader's fixture, whose data holds absolute addresses, and checks that it
//     lies elsewhere than its preferred base and that its export reads them right.
//   pe_image_check maps DLL
//     Maps any DLL with no bindings: the loader ends the process on what it meets.
#include "pe_image.h"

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

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "relocates") == 0) {
        return relocates(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "maps") == 0) {
        const PeImage image(argv[2], {});
        std::printf("mapped %s\n", argv[2]);
        return 0;
    }
    std::fprintf(stderr, "usage: pe_image_check relocates|maps DLL\n");
    return 2;
}
