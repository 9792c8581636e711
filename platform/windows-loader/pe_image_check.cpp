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
//   pe_image_check configures FIXTURE_DLL
//     Checks that the loader replaced the fixture's default stack cookie by a fresh one, and
//     that the fixture's guarded call of one of its own functions passes the guard's check.
//   pe_image_check keeps-registers FIXTURE_DLL
//     Calls the guard's check that the loader puts in place (and x64's dispatch) as Windows
//     code does, and checks that every register but the target's holds what it held before.
//   pe_image_check refuses-call FIXTURE_DLL
//     Has the fixture call a function that is neither in its guard table nor handed out to
//     it, in a child process, which the guard's check must end.
//   pe_image_check refuses-changed FIXTURE_DLL CHANGE
//     Maps a copy of the fixture with one change, in a child process, which the loader must
//     end: CHANGE is cookie-in-read-only-data or configuration-size (of its load
//     configuration), or certificate-in-a-section or certificate-past-the-end (a certificate
//     table where Windows takes none).
//   pe_image_check changes-the-mode PIXARON_DLL
//     Maps pixaron.dll on the fake Windows, checks that it exports its entry under each name
//     at one address, and calls it once as a Windows JVM does: the display at 1024 x 768 must
//     then be at 800 x 600, as the last line says.
//   pe_image_check overruns PIXARON_DLL
//     Calls pixaron.dll's entry on the fake Windows, whose query writes past the mode record
//     it is given, in a child process: succeeds only when the entry's cookie check ends the
//     child with the stack cookie's fast fail, neither returning nor crashing otherwise.
#include "pe_image.h"
#include "pe_machine.h"
#include "pixaron_bindings.h"

#include <fake_windows.h>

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

// Runs run in a child process and waits for it to end; false, having said why, when that fails.
template <typename Run> bool inChild(Run run, int &status) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        run();
        std::exit(0);
    }
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::perror("pe_image_check");
        return false;
    }
    return true;
}

// Whether a child that runs what must fail is ended by the loader.
template <typename Run> int endsTheChild(Run run) {
    int status = 0;
    if (!inChild(run, status)) {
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

int configures(const char *path) {
    const PeImage image(path, {});
    const std::uint64_t fresh = image.cookie();
    const bool set = image.cookieRva() != 0 && image.cookieInFile() == pe_machine::kDefaultCookie &&
                     fresh != pe_machine::kDefaultCookie && (fresh & ~pe_machine::kCookieMask) == 0;
    auto *call =
        reinterpret_cast<PE_CDECL const char *(*)(FixtureWord, int)>(image.exported("fixtureCall"));
    peGuardReset();
    const char *word = call(reinterpret_cast<FixtureWord>(image.exported("fixtureWord")), 1);
    const std::vector<std::string> passed = peGuardPassed();
    const auto wordRva =
        static_cast<std::uint32_t>(static_cast<const char *>(image.exported("fixtureWord")) -
                                   static_cast<const char *>(image.base()));
    char expected[64];
    std::snprintf(expected, sizeof expected, "fixture.dll+0x%x", wordRva);
    std::printf("cookie 0x%llx in the file, 0x%llx at load; the call gave \"%s\", passing %s\n",
                static_cast<unsigned long long>(image.cookieInFile()),
                static_cast<unsigned long long>(fresh), word,
                passed.empty() ? "no check" : passed.front().c_str());
    return set && std::strcmp(word, "second") == 0 && passed == std::vector<std::string>{expected}
               ? 0
               : 1;
}

// Whether the guard's check (with inRax, x64's dispatch) keeps every register.
bool keepsRegisters(void (*check)(), int inRax) {
    constexpr std::size_t kCount = sizeof pe_machine::kProbed / sizeof pe_machine::kProbed[0];
    const auto target = reinterpret_cast<std::uintptr_t>(&pe_machine::peGuardProbeTarget);
    std::uintptr_t after[kCount] = {};
    pe_machine::peGuardProbe(check, target, after, inRax);
    // The target's register: RAX for the dispatch, the machine's for the check.
    const std::size_t targetAt = inRax != 0 ? 0 : pe_machine::kProbedTarget;
    bool kept = true;
    for (std::size_t i = 0; i < kCount; ++i) {
        const std::uintptr_t before = i == targetAt ? target : pe_machine::probeValue(i);
        if (after[i] != before) {
            std::printf("%s: %s held 0x%llx before and 0x%llx after\n",
                        inRax != 0 ? "dispatch" : "check", pe_machine::kProbed[i],
                        static_cast<unsigned long long>(before),
                        static_cast<unsigned long long>(after[i]));
            kept = false;
        }
    }
    return kept;
}

int keepsRegisters(const char *path) {
    const PeImage image(path, {},
                        {{"pe_image_check", "peGuardProbeTarget",
                          reinterpret_cast<const void *>(&pe_machine::peGuardProbeTarget)}});
    peGuardReset();
    bool kept = keepsRegisters(&pe_machine::peGuardCheck, 0);
#if defined(__x86_64__)
    kept = keepsRegisters(&pe_machine::peGuardDispatch, 1) && kept;
#endif
    const std::vector<std::string> passed = peGuardPassed();
    std::printf("the guard's checks passed %zu calls, of %s\n", passed.size(),
                passed.empty() ? "nothing" : passed.front().c_str());
    return kept && !passed.empty() && passed.back() == "pe_image_check!peGuardProbeTarget" ? 0 : 1;
}

PE_CDECL const char *notHandedOut(int) {
    return "not handed out";
}

int refusesCall(const char *path) {
    return endsTheChild([path] {
        const PeImage image(path, {});
        auto *call = reinterpret_cast<PE_CDECL const char *(*)(FixtureWord, int)>(
            image.exported("fixtureCall"));
        std::printf("called %s, which should have been refused\n", call(&notHandedOut, 0));
    });
}

template <typename Value> Value fileValue(const std::vector<char> &bytes, std::size_t at) {
    if (at + sizeof(Value) > bytes.size()) {
        std::fprintf(stderr, "pe_image_check: offset 0x%zx is beyond the file\n", at);
        std::exit(2);
    }
    Value value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Where the data directory entries of the certificate table and the load configuration lie
// among the data directories.
constexpr std::size_t kCertificateEntryAt = std::size_t{4} * 8;
constexpr std::size_t kLoadConfigurationEntryAt = std::size_t{10} * 8;
// The size of the certificate tables the changes name: one small entry.
constexpr std::uint32_t kCertificateSize = 16;

// The file offset of an RVA, by the section headers.
std::size_t fileOffset(const std::vector<char> &bytes, std::uint32_t rva) {
    const auto header = fileValue<std::uint32_t>(bytes, 0x3C);
    const auto sections = fileValue<std::uint16_t>(bytes, header + 6);
    const std::size_t table = header + 24 + fileValue<std::uint16_t>(bytes, header + 20);
    for (std::uint16_t i = 0; i < sections; ++i) {
        const std::size_t section = table + std::size_t{i} * 40;
        const auto address = fileValue<std::uint32_t>(bytes, section + 12);
        if (rva >= address && rva < address + fileValue<std::uint32_t>(bytes, section + 16)) {
            return fileValue<std::uint32_t>(bytes, section + 20) + (rva - address);
        }
    }
    std::fprintf(stderr, "pe_image_check: RVA 0x%x is in no section's file data\n", rva);
    std::exit(2);
}

int refusesChanged(const char *path, const std::string &change) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
    const auto header = fileValue<std::uint32_t>(bytes, 0x3C);
    const std::size_t optional = header + 24;
    const std::size_t directories = optional + pe_machine::kDirectoriesAt;
    const auto configRva = fileValue<std::uint32_t>(bytes, directories + kLoadConfigurationEntryAt);
    const std::size_t configAt = fileOffset(bytes, configRva);
    if (change == "cookie-in-read-only-data") {
        // The load configuration itself lies in read-only data.
        const auto inside = static_cast<pe_machine::Word>(
            fileValue<pe_machine::Word>(bytes, optional + pe_machine::kImageBaseAt) + configRva);
        std::memcpy(&bytes[configAt + pe_machine::kSecurityCookieAt], &inside, sizeof inside);
    } else if (change == "configuration-size") {
        const auto size = fileValue<std::uint32_t>(bytes, configAt) - 8;
        std::memcpy(&bytes[configAt], &size, sizeof size);
    } else if (change == "certificate-in-a-section" || change == "certificate-past-the-end") {
        // Over the load configuration's bytes, or from the 8-byte boundary at the file's end.
        const auto at = static_cast<std::uint32_t>(change == "certificate-in-a-section"
                                                       ? configAt & ~std::size_t{7}
                                                       : (bytes.size() + 7) & ~std::size_t{7});
        const std::uint32_t entry[] = {at, kCertificateSize};
        std::memcpy(&bytes[directories + kCertificateEntryAt], entry, sizeof entry);
    } else {
        std::fprintf(stderr, "pe_image_check: no change %s\n", change.c_str());
        return 2;
    }
    char copy[] = "/tmp/pe-refused-XXXXXX";
    const int fd = mkstemp(copy);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        close(fd) != 0) {
        std::perror("pe_image_check: a copy of the fixture");
        return 2;
    }
    const int refused = refuses(copy);
    unlink(copy);
    return refused;
}

int changesTheMode(const char *path) {
    const PeImage image(path, pixaronImports(), pixaronHandedOut());
    pe_machine::Entry4 entry = pixaronEntry(image);
    fake_windows::reset({1024, 768});
    pe_machine::callEntry4(entry, kPixaronEntry, nullptr, nullptr, 800, 600);
    const fake_windows::Mode mode = fake_windows::currentMode();
    std::printf("\nthe display is at %u x %u\n", mode.width, mode.height);
    return mode.width == 800 && mode.height == 600 ? 0 : 1;
}

// What ended the overrun child: the image's range, to tell its fast fail from another's.
constexpr int kFastFailExit = 9;
std::uintptr_t imageStart = 0;
std::uintptr_t imageEnd = 0;

void onFault(int signal, siginfo_t *, void *context) {
    const pe_machine::Stop stop = pe_machine::stoppedAt(context);
    constexpr long kStackCookieCheckFailure = 2;
    if (stop.fastFail == kStackCookieCheckFailure && stop.pc >= imageStart && stop.pc < imageEnd) {
        char said[160];
        const int length = std::snprintf(
            said, sizeof said,
            "fast fail 2 (FAST_FAIL_STACK_COOKIE_CHECK_FAILURE) at pixaron.dll+0x%lx: the "
            "process ends with status 0xC0000409\n",
            static_cast<unsigned long>(stop.pc - imageStart));
        std::fflush(stdout);
        (void)!write(STDERR_FILENO, said, static_cast<std::size_t>(length));
        _exit(kFastFailExit);
    }
    // Anything else takes its default course once this handler returns.
    std::signal(signal, SIG_DFL);
}

int overruns(const char *path) {
    int status = 0;
    const bool waited = inChild(
        [path] {
            const PeImage image(path, pixaronImports(), pixaronHandedOut());
            imageStart = reinterpret_cast<std::uintptr_t>(image.base());
            imageEnd = imageStart + image.size();
            struct sigaction action = {};
            action.sa_sigaction = &onFault;
            action.sa_flags = SA_SIGINFO;
            for (const int signal : {SIGSEGV, SIGTRAP, SIGILL, SIGBUS}) {
                sigaction(signal, &action, nullptr);
            }
            constexpr std::size_t kPastTheRecord = 16;
            fake_windows::reset({1024, 768});
            fake_windows::overrunQueries(kPastTheRecord);
            const std::string name = entryName(kPixaronEntry);
            pe_machine::callEntry4(reinterpret_cast<pe_machine::Entry4>(image.exported(name)),
                                   name.c_str(), nullptr, nullptr, 800, 600);
            std::printf("\nthe entry returned after the query wrote past its record\n");
            std::exit(1);
        },
        status);
    if (!waited) {
        return 2;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kFastFailExit) {
        return 0;
    }
    if (WIFSIGNALED(status)) {
        std::printf("the child was ended by signal %d, not by the stack cookie's fast fail\n",
                    WTERMSIG(status));
    }
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // The modes that take one DLL.
    static const struct {
        const char *name;
        int (*run)(const char *);
    } kModes[] = {
        {"relocates", relocates},
        {"calls", calls},
        {"refuses", refuses},
        {"refuses-entry", refusesEntry},
        {"configures", configures},
        {"keeps-registers", keepsRegisters},
        {"refuses-call", refusesCall},
        {"overruns", overruns},
        {"changes-the-mode", changesTheMode},
    };
    if (argc == 3) {
        for (const auto &mode : kModes) {
            if (std::strcmp(argv[1], mode.name) == 0) {
                return mode.run(argv[2]);
            }
        }
    }
    if (argc == 4 && std::strcmp(argv[1], "refuses-changed") == 0) {
        return refusesChanged(argv[2], argv[3]);
    }
    std::fprintf(stderr, "usage: pe_image_check relocates|calls|refuses|refuses-entry|configures|"
                         "keeps-registers|refuses-call DLL, refuses-changed DLL CHANGE, "
                         "overruns|changes-the-mode DLL\n");
    return 2;
}
