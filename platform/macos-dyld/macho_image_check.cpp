// Runs the test loader on a Mach-O file outside the JVM.
//
//   macho_image_check fixups FIXTURE
//     Maps the loader's fixture elsewhere than its file's addresses, and checks that its data
//     then holds its own addresses (rebased) and its imports' (bound, one with an addend).
//   macho_image_check refuses FIXTURE CHANGE
//     Maps a copy of the fixture with one change the loader does not handle, in a child
//     process, which the loader must end with its message (on standard error); succeeds only
//     when it does. CHANGE is another-pointer-format, another-import-format or
//     several-chain-starts (in a page).
#include "macho_image.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr char kLibSystem[] = "/usr/lib/libSystem.B.dylib";
constexpr std::uint32_t kDyldChainedFixups = 0x80000034;
constexpr std::uint16_t kChainedPtr64Offset = 6;
constexpr std::uint32_t kChainedImportAddend = 2;
constexpr std::uint16_t kChainedStartNone = 0xFFFF;
constexpr std::uint16_t kChainedStartMulti = 0x8000;

// What the fixture's imports are bound to: only their addresses matter.
long boundGuard[2];
void *boundMemset(void *, int, unsigned long) {
    return nullptr;
}

std::vector<MachOBinding> fixtureBindings() {
    return {{kLibSystem, "_memset", reinterpret_cast<const void *>(&boundMemset)},
            {kLibSystem, "___stack_chk_guard", boundGuard}};
}

int fixups(const char *path) {
    const MachOImage image(path, fixtureBindings());
    auto *word = reinterpret_cast<const char *(*)(int)>(image.exported("_fixtureWord"));
    const auto *import = static_cast<void *const *>(image.exported("_fixtureImport"));
    const auto *inside = static_cast<long *const *>(image.exported("_fixtureInside"));
    const auto base = reinterpret_cast<std::uintptr_t>(image.base());
    const bool elsewhere = base != image.preferredBase();
    const bool rebased = std::strcmp(word(0), "first") == 0 && std::strcmp(word(1), "second") == 0;
    const bool bound =
        *import == reinterpret_cast<void *>(&boundMemset) && *inside == &boundGuard[1];
    std::printf("mapped at 0x%llx, the file's 0x%llx; words \"%s\" \"%s\"; imports bound: %s\n",
                static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(image.preferredBase()), word(0), word(1),
                bound ? "yes" : "no");
    return elsewhere && rebased && bound ? 0 : 1;
}

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "macho_image_check: %s\n", what.c_str());
    std::exit(2);
}

template <typename T> T get(const std::vector<std::uint8_t> &bytes, std::size_t at) {
    if (at > bytes.size() || sizeof(T) > bytes.size() - at) {
        fail("the fixture ends at " + std::to_string(bytes.size()) + ", before " +
             std::to_string(at));
    }
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

template <typename T> void put(std::vector<std::uint8_t> &bytes, std::size_t at, T value) {
    get<T>(bytes, at);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The fixture with one thing in its chained fixups changed that the loader does not handle.
std::vector<std::uint8_t> changed(const char *path, const std::string &change) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    std::size_t fixupsAt = 0;
    std::size_t command = 32;
    for (std::uint32_t i = 0, count = get<std::uint32_t>(bytes, 16); i < count; ++i) {
        if (get<std::uint32_t>(bytes, command) == kDyldChainedFixups) {
            fixupsAt = get<std::uint32_t>(bytes, command + 8);
        }
        command += get<std::uint32_t>(bytes, command + 4);
    }
    if (fixupsAt == 0) {
        fail(std::string(path) + " has no chained fixups");
    }
    const std::size_t starts = fixupsAt + get<std::uint32_t>(bytes, fixupsAt + 4);
    std::size_t segment = 0;
    for (std::uint32_t s = 0, count = get<std::uint32_t>(bytes, starts); s < count && segment == 0;
         ++s) {
        const auto offset = get<std::uint32_t>(bytes, starts + 4 + std::size_t{s} * 4);
        segment = offset == 0 ? 0 : starts + offset;
    }
    if (segment == 0) {
        fail(std::string(path) + " chains no pointer");
    }
    if (change == "another-pointer-format") {
        put(bytes, segment + 6, kChainedPtr64Offset);
    } else if (change == "another-import-format") {
        put(bytes, fixupsAt + 20, kChainedImportAddend);
    } else if (change == "several-chain-starts") {
        std::size_t page = segment + 22;
        while (get<std::uint16_t>(bytes, page) == kChainedStartNone) {
            page += 2;
        }
        put(bytes, page,
            static_cast<std::uint16_t>(get<std::uint16_t>(bytes, page) | kChainedStartMulti));
    } else {
        fail("no change " + change);
    }
    return bytes;
}

int refuses(const char *path, const std::string &change) {
    const std::vector<std::uint8_t> bytes = changed(path, change);
    char copy[] = "/tmp/macho-refused-XXXXXX";
    const int fd = mkstemp(copy);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        close(fd) != 0) {
        fail("cannot write the changed fixture");
    }
    const pid_t child = fork();
    if (child == 0) {
        const MachOImage image(copy, fixtureBindings());
        std::printf("mapped the fixture with its %s changed, which should have been refused\n",
                    change.c_str());
        std::exit(0);
    }
    int status = 0;
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;
    unlink(copy);
    if (!waited) {
        fail("cannot run the child");
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "fixups") == 0) {
        return fixups(argv[2]);
    }
    if (argc == 4 && std::strcmp(argv[1], "refuses") == 0) {
        return refuses(argv[2], argv[3]);
    }
    std::fprintf(stderr, "usage: macho_image_check fixups FIXTURE | refuses FIXTURE CHANGE\n");
    return 2;
}
