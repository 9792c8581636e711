// Loads pixaron.dll from its own folder as a JVM of the same width would, and calls its entry.
//
//   pixaron_host call plain|decorated WIDTH HEIGHT [WIDTH HEIGHT ...]
//     Resolves the entry by either export name (32-bit) or by its one name (64-bit,
//     "plain" only) and calls it for each size on the real platform; on 32-bit it checks
//     that the entry pops its own arguments.
//   pixaron_host record SCENARIO WIDTH HEIGHT RESULT [SCENARIO WIDTH HEIGHT RESULT ...]
//     For each, in turn and afresh: intercepts the DLL's imports, so the platform it sees is
//     this program's, in SCENARIO (normal, no-user32 or no-query), calls the entry, and checks
//     every argument it hands the platform. The change returns RESULT.
//   pixaron_host mode
//     Prints the mode the platform reports, as "WIDTH HEIGHT".
//   pixaron_host set WIDTH HEIGHT
//     Sets the mode through the platform itself, not the DLL: how a case puts back the mode
//     that the case before it changed.
//   pixaron_host hold
//     Keeps Wine up between the other runs: prints "holding" once it runs, then waits until
//     its standard input ends.
//   pixaron_host cookie
//     Loads the DLL and prints its stack cookie as the loader left it, in hexadecimal.
//
// Apart from "mode" and "cookie", only the DLL writes to standard output; verdicts go to
// standard error, and the exit code counts the failed checks.
#include <windows.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kLibrary[] = "pixaron.dll";
constexpr char kPlainName[] = "Java_com_kelvra_tessaron_resolution_Pixaron_changePixaron";
constexpr char kDecoratedName[] = "Java_com_kelvra_tessaron_resolution_Pixaron_changePixaron@16";
constexpr char kUser32[] = "user32.dll";
constexpr char kQueryName[] = "EnumDisplaySettingsA";
constexpr WORD kModeRecordSize = 156;
constexpr DWORD kWidthAndHeight = DM_PELSWIDTH | DM_PELSHEIGHT;

using Entry = void(__stdcall *)(void *env, void *receiver, long width, long height);

int failures = 0;
// The record command's scenario, width and height that the checks are about, if any.
char **recording = nullptr;

void check(bool condition, const char *what) {
    if (!condition) {
        ++failures;
        if (recording != nullptr) {
            fprintf(stderr, "FAIL: %s %s %s: %s\n", recording[0], recording[1], recording[2], what);
        } else {
            fprintf(stderr, "FAIL: %s\n", what);
        }
    }
}

long number(const char *text) {
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    check(*text != '\0' && *end == '\0', "arguments are decimal numbers");
    return value;
}

} // namespace

#ifdef __i386__
// Calls entry(NULL, NULL, width, height) and returns how far the stack pointer moved
// across the call: 0 when the entry pops its 16 bytes of arguments, as __stdcall requires.
extern "C" int stackMovedBy(Entry entry, long width, long height);
asm(".text\n"
    ".globl _stackMovedBy\n"
    "_stackMovedBy:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  movl %esp, %esi\n"
    "  pushl 16(%ebp)\n"
    "  pushl 12(%ebp)\n"
    "  pushl $0\n"
    "  pushl $0\n"
    "  call *8(%ebp)\n"
    "  movl %esp, %eax\n"
    "  subl %esi, %eax\n"
    "  movl %esi, %esp\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");
#endif

namespace {

// Calls the entry as a JVM does: receiver and env unused.
void callEntry(Entry entry, long width, long height) {
#ifdef __i386__
    check(stackMovedBy(entry, width, height) == 0, "the entry pops its 16 bytes of arguments");
#else
    // x64 has one calling convention, in which the caller owns the stack.
    entry(nullptr, nullptr, width, height);
#endif
}

Entry loadEntry(HMODULE library, const char *form) {
    FARPROC plain = GetProcAddress(library, kPlainName);
    FARPROC decorated = GetProcAddress(library, kDecoratedName);
#ifdef __i386__
    check(plain != nullptr && plain == decorated, "both export names resolve to one entry");
    FARPROC chosen = strcmp(form, "decorated") == 0 ? decorated : plain;
#else
    check(plain != nullptr && decorated == nullptr, "the entry has its plain name only");
    check(strcmp(form, "plain") == 0, "64-bit entries have no decorated name");
    FARPROC chosen = plain;
#endif
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(chosen));
}

void callEach(Entry entry, int sizes, char **size) {
    for (int i = 0; i + 1 < sizes; i += 2) {
        callEntry(entry, number(size[i]), number(size[i + 1]));
    }
}

// What the intercepted platform saw, and how it answers.
struct Platform {
    bool user32Missing = false;
    bool queryMissing = false;
    LONG changeResult = 0;

    int loads = 0;
    char loadedName[64] = "";
    int lookups = 0;
    HMODULE lookedUpIn = nullptr;
    char lookedUpName[64] = "";
    int queries = 0;
    bool queryDeviceNull = false;
    DWORD queryMode = 0;
    DEVMODEA recordAtQuery{};
    int changes = 0;
    DWORD changeFlags = 0;
    DEVMODEA recordAtChange{};
    int frees = 0;
    HMODULE freed = nullptr;
} platform;

// Copies as much of a name as fits, always terminated. Not snprintf: where the host takes its
// C functions from the system's msvcrt.dll (ARM64), Wine's is built for Linux's convention of
// passing a va_list, which Windows code cannot hand it.
template <size_t Size> void copyName(char (&to)[Size], const char *from) {
    size_t i = 0;
    for (; from[i] != '\0' && i + 1 < Size; ++i) {
        to[i] = from[i];
    }
    to[i] = '\0';
}

HMODULE const kFakeUser32 = reinterpret_cast<HMODULE>(0x7A300000);

BOOL WINAPI fakeQuery(LPCSTR device, DWORD mode, DEVMODEA *record) {
    ++platform.queries;
    platform.queryDeviceNull = device == nullptr;
    platform.queryMode = mode;
    platform.recordAtQuery = *record;
    // What a display at 1024 by 768 reports, with more fields than the change asks for.
    record->dmPelsWidth = 1024;
    record->dmPelsHeight = 768;
    record->dmBitsPerPel = 32;
    record->dmDisplayFrequency = 60;
    record->dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY |
                       DM_POSITION | DM_DISPLAYFLAGS;
    return TRUE;
}

HMODULE WINAPI fakeLoadLibraryA(LPCSTR name) {
    ++platform.loads;
    copyName(platform.loadedName, name);
    return platform.user32Missing ? nullptr : kFakeUser32;
}

FARPROC WINAPI fakeGetProcAddress(HMODULE module, LPCSTR name) {
    if (module != kFakeUser32) {
        return GetProcAddress(module, name);
    }
    ++platform.lookups;
    platform.lookedUpIn = module;
    copyName(platform.lookedUpName, name);
    return platform.queryMissing
               ? nullptr
               : reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fakeQuery));
}

LONG WINAPI fakeChangeDisplaySettingsA(DEVMODEA *record, DWORD flags) {
    ++platform.changes;
    platform.recordAtChange = *record;
    platform.changeFlags = flags;
    return platform.changeResult;
}

BOOL WINAPI fakeFreeLibrary(HMODULE module) {
    if (module != kFakeUser32) {
        return FreeLibrary(module);
    }
    ++platform.frees;
    platform.freed = module;
    return TRUE;
}

// Points the module's import of dll!function at replacement.
bool intercept(HMODULE module, const char *dll, const char *function, const void *replacement) {
    auto *base = reinterpret_cast<BYTE *>(module);
    const auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         import->Name != 0; ++import) {
        if (_stricmp(reinterpret_cast<char *>(base + import->Name), dll) != 0) {
            continue;
        }
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + import->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + import->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto *byName =
                reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char *>(byName->Name), function) != 0) {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                           &protection);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

bool zeroAfterSize(const DEVMODEA &record) {
    DEVMODEA expected{};
    expected.dmSize = kModeRecordSize;
    return memcmp(&record, &expected, sizeof record) == 0;
}

void record(HMODULE library, const char *scenario, long width, long height) {
    platform.user32Missing = strcmp(scenario, "no-user32") == 0;
    platform.queryMissing = strcmp(scenario, "no-query") == 0;
    check(platform.user32Missing || platform.queryMissing || strcmp(scenario, "normal") == 0,
          "the scenario is normal, no-user32 or no-query");
    check(intercept(library, "kernel32.dll", "LoadLibraryA",
                    reinterpret_cast<const void *>(fakeLoadLibraryA)) &&
              intercept(library, "kernel32.dll", "GetProcAddress",
                        reinterpret_cast<const void *>(fakeGetProcAddress)) &&
              intercept(library, "kernel32.dll", "FreeLibrary",
                        reinterpret_cast<const void *>(fakeFreeLibrary)) &&
              intercept(library, "user32.dll", "ChangeDisplaySettingsA",
                        reinterpret_cast<const void *>(fakeChangeDisplaySettingsA)),
          "the DLL imports LoadLibraryA, GetProcAddress, FreeLibrary and ChangeDisplaySettingsA");

    callEntry(loadEntry(library, "plain"), width, height);

    check(platform.loads == 1 && strcmp(platform.loadedName, kUser32) == 0,
          "user32.dll is loaded once, by that name");
    if (platform.user32Missing) {
        check(platform.lookups == 0, "nothing is looked up without user32");
        check(platform.frees == 0, "no handle is released that was not obtained");
    } else {
        check(platform.lookups == 1 && platform.lookedUpIn == kFakeUser32 &&
                  strcmp(platform.lookedUpName, kQueryName) == 0,
              "EnumDisplaySettingsA is looked up once in user32");
        check(platform.frees == 1 && platform.freed == kFakeUser32,
              "the user32 handle is released once");
    }
    if (platform.user32Missing || platform.queryMissing) {
        check(platform.queries == 0, "no query without the query function");
    } else {
        check(platform.queries == 1, "the current mode is queried once");
        check(platform.queryDeviceNull, "the query names no device: the default display");
        check(platform.queryMode == ENUM_CURRENT_SETTINGS, "the query asks for mode 0xFFFFFFFF");
        check(zeroAfterSize(platform.recordAtQuery),
              "the query gets a zeroed record of size 156 with no driver extra");
    }

    const DEVMODEA &change = platform.recordAtChange;
    check(platform.changes == 1, "the change is requested once");
    check(platform.changeFlags == 0, "the change is dynamic: flags 0");
    check(change.dmSize == kModeRecordSize && change.dmDriverExtra == 0,
          "the change gets the full ANSI record with no driver extra");
    check(change.dmFields == kWidthAndHeight, "the change asks for width and height only");
    check(change.dmPelsWidth == static_cast<DWORD>(width) &&
              change.dmPelsHeight == static_cast<DWORD>(height),
          "width and height reach the platform bit for bit");
}

void printMode() {
    DEVMODEA mode{};
    mode.dmSize = kModeRecordSize;
    check(EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode) != FALSE,
          "the platform reports its mode");
    printf("%lu %lu\n", mode.dmPelsWidth, mode.dmPelsHeight);
}

void setMode(long width, long height) {
    DEVMODEA mode{};
    mode.dmSize = kModeRecordSize;
    mode.dmFields = kWidthAndHeight;
    mode.dmPelsWidth = static_cast<DWORD>(width);
    mode.dmPelsHeight = static_cast<DWORD>(height);
    const LONG result = ChangeDisplaySettingsA(&mode, 0);
    check(result == DISP_CHANGE_SUCCESSFUL, "the platform sets the mode");
    if (result != DISP_CHANGE_SUCCESSFUL) {
        fprintf(stderr, "ChangeDisplaySettingsA returned %ld\n", result);
    }
}

// The cookie that the module's load configuration names, as it is now.
void printCookie(HMODULE library) {
    auto *base = reinterpret_cast<BYTE *>(library);
    const auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
    const auto *config =
        reinterpret_cast<IMAGE_LOAD_CONFIG_DIRECTORY *>(base + directory.VirtualAddress);
    const ULONG_PTR at = directory.Size > offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SecurityCookie)
                             ? config->SecurityCookie
                             : 0;
    const auto start = reinterpret_cast<ULONG_PTR>(base);
    const bool inside = at >= start && at - start < nt->OptionalHeader.SizeOfImage;
    check(inside, "the load configuration names a stack cookie inside the DLL");
    if (inside) {
        ULONG_PTR cookie = 0;
        memcpy(&cookie, base + (at - start), sizeof cookie);
        printf("%llx\n", static_cast<unsigned long long>(cookie));
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "mode") == 0) {
        printMode();
        return failures;
    }
    if (argc == 4 && strcmp(argv[1], "set") == 0) {
        setMode(number(argv[2]), number(argv[3]));
        return failures;
    }
    if (argc == 2 && strcmp(argv[1], "hold") == 0) {
        printf("holding\n");
        fflush(stdout);
        while (getchar() != EOF) {
        }
        return 0;
    }
    const bool cookie = argc == 2 && strcmp(argv[1], "cookie") == 0;
    const bool call = argc >= 5 && strcmp(argv[1], "call") == 0;
    const bool records = argc >= 6 && (argc - 2) % 4 == 0 && strcmp(argv[1], "record") == 0;
    if (!cookie && !call && !records) {
        fprintf(stderr, "usage: pixaron_host call|record|mode|set|hold|cookie ...\n");
        return 100;
    }
    HMODULE library = LoadLibraryA(kLibrary);
    if (library == nullptr) {
        fprintf(stderr, "FAIL: cannot load %s (error %lu)\n", kLibrary, GetLastError());
        return 100;
    }
    if (cookie) {
        printCookie(library);
    } else if (call) {
        callEach(loadEntry(library, argv[2]), argc - 3, argv + 3);
    } else {
        for (int i = 2; i < argc; i += 4) {
            recording = argv + i;
            platform = Platform{};
            platform.changeResult = number(argv[i + 3]);
            record(library, argv[i], number(argv[i + 1]), number(argv[i + 2]));
        }
        recording = nullptr;
    }
    fflush(stdout);
    FreeLibrary(library);
    return failures;
}
