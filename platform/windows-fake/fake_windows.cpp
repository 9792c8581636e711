// The fake speaks Windows' documented values and record layout, not the mingw-w64
// headers', so that a wrong value in the DLL's build shows as a failure in the tests.
#include "fake_windows.h"

#include <windows_abi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

using BOOL = int;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using WORD = std::uint16_t;
using HMODULE = void *;
using FARPROC = void (*)();

constexpr BOOL kTrue = 1;
constexpr BOOL kFalse = 0;
// The mode number that asks for the current settings; enumDisplaySettingsA ends the process for
// other numbers.
constexpr DWORD kEnumCurrentSettings = 0xFFFFFFFF;
constexpr DWORD kWidthField = 0x00080000;  // DM_PELSWIDTH
constexpr DWORD kHeightField = 0x00100000; // DM_PELSHEIGHT
constexpr DWORD kBitsPerPelField = 0x00040000;
constexpr DWORD kDisplayFlagsField = 0x00200000;
constexpr DWORD kFrequencyField = 0x00400000;
constexpr DWORD kPositionField = 0x00000020;
constexpr DWORD kUpdateRegistry = 0x00000001; // CDS_UPDATEREGISTRY
constexpr LONG kChangeSuccessful = 0;
constexpr LONG kChangeBadMode = -2;
constexpr LONG kChangeBadParam = -5;

// Where DEVMODEA keeps what the fake reads and writes.
constexpr std::size_t kSizeAt = 36;
constexpr std::size_t kDriverExtraAt = 38;
constexpr std::size_t kFieldsAt = 40;
constexpr std::size_t kBitsPerPelAt = 104;
constexpr std::size_t kWidthAt = 108;
constexpr std::size_t kHeightAt = 112;
constexpr std::size_t kFrequencyAt = 120;

constexpr char kUser32[] = "user32.dll";
constexpr char kQueryName[] = "EnumDisplaySettingsA";
// A change to a size outside this table is refused, but reset() does not consult it, so a test can
// start the display in a mode that a later change could not bring back.
constexpr std::array<fake_windows::Mode, 3> kSupportedModes{
    {{1024, 768}, {800, 600}, {1280, 1024}}};
constexpr DWORD kBitsPerPel = 32;
constexpr DWORD kFrequency = 60;

// The one user32 handle the fake hands out; it is counted, never dereferenced.
char user32Module;

// The functions below hold mutex while they touch the other members. A query reports current; a
// change reaches registry as well only when its flags are kUpdateRegistry.
struct State {
    std::mutex mutex;
    fake_windows::Mode current{1024, 768};
    fake_windows::Mode registry{1024, 768};
    fake_windows::Calls calls{};
    std::size_t overrun = 0;
};

// Created at first use and shared by the Windows entry points and the test control functions.
State &state() {
    static State instance;
    return instance;
}

// Ends the process rather than returning an invented answer, so a call outside the fake's scope
// cannot pass for a real result.
[[noreturn]] void unhandled(const char *what) {
    std::fprintf(stderr, "fake Windows: %s, which the fake does not handle\n", what);
    std::abort();
}

// The caller holds s.mutex, because the counter is shared state. Unlike unhandled(), this returns,
// and the entry point then reports failure to its own caller.
void misuse(State &s, const char *what) {
    ++s.calls.misuses;
    std::fprintf(stderr, "fake Windows: misuse: %s\n", what);
}

// The record is raw bytes with no promised alignment, so the value is copied instead of read
// through a cast pointer. The offset plus the size of Value must stay inside the record.
template <typename Value> Value field(const unsigned char *record, std::size_t at) {
    Value value{};
    std::memcpy(&value, record + at, sizeof value);
    return value;
}

// The type of the argument decides how many bytes are written: the 32-bit values passed here fill
// 4.
template <typename Value> void setField(unsigned char *record, std::size_t at, Value value) {
    std::memcpy(record + at, &value, sizeof value);
}

// Width and height must match in the same entry: 1024x600 is refused although both numbers occur
// in the table.
bool supported(fake_windows::Mode mode) {
    return std::any_of(kSupportedModes.begin(), kSupportedModes.end(),
                       [mode](const fake_windows::Mode &known) {
                           return known.width == mode.width && known.height == mode.height;
                       });
}

PE_WINAPI BOOL enumDisplaySettingsA(const char *device, DWORD mode, unsigned char *record) {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    ++s.calls.queries;
    if (device != nullptr || mode != kEnumCurrentSettings) {
        unhandled("EnumDisplaySettingsA of a named device or of a mode other than the current");
    }
    // Copied before the size check and before the fake writes to the record, so a test sees it as
    // it came, even when the query is then refused. This reads 156 bytes whatever dmSize says.
    s.calls.recordAtQuery.assign(record, record + fake_windows::kModeRecordSize);
    if (field<WORD>(record, kSizeAt) != fake_windows::kModeRecordSize) {
        misuse(s, "EnumDisplaySettingsA of a record whose dmSize is not 156");
        return kFalse;
    }
    // A real display reports more than width and height.
    setField(record, kFieldsAt,
             kBitsPerPelField | kWidthField | kHeightField | kFrequencyField | kDisplayFlagsField |
                 kPositionField);
    setField(record, kBitsPerPelAt, kBitsPerPel);
    setField(record, kWidthAt, s.current.width);
    setField(record, kHeightAt, s.current.height);
    setField(record, kFrequencyAt, kFrequency);
    constexpr unsigned char kOverrun = 0xA5;
    // An overrun of 4 writes bytes 156 to 159; 0 writes nothing.
    std::memset(record + fake_windows::kModeRecordSize, kOverrun, s.overrun);
    return kTrue;
}

PE_WINAPI LONG changeDisplaySettingsA(const unsigned char *record, DWORD flags) {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    ++s.calls.changes;
    s.calls.lastFlags = flags;
    if (record == nullptr) {
        unhandled("ChangeDisplaySettingsA with no record (a return to the registry's mode)");
    }
    s.calls.recordAtChange.assign(record, record + fake_windows::kModeRecordSize);
    if (flags != 0 && flags != kUpdateRegistry) {
        unhandled("ChangeDisplaySettingsA with flags other than 0 and CDS_UPDATEREGISTRY");
    }
    // A wrong size or a nonzero driver-extra field shows in the return value alone and is not
    // counted as a misuse.
    if (field<WORD>(record, kSizeAt) != fake_windows::kModeRecordSize ||
        field<WORD>(record, kDriverExtraAt) != 0) {
        return kChangeBadParam;
    }
    // A field that is not named, or zero, keeps its current value.
    const auto fields = field<DWORD>(record, kFieldsAt);
    // Starting from the current mode lets a record name one dimension: at 1024x768, a record with
    // just the width 800 asks for 800x768, which is not in the table, so the change is refused and
    // s.current stays as it was.
    fake_windows::Mode wanted = s.current;
    if ((fields & kWidthField) != 0 && field<DWORD>(record, kWidthAt) != 0) {
        wanted.width = field<DWORD>(record, kWidthAt);
    }
    if ((fields & kHeightField) != 0 && field<DWORD>(record, kHeightAt) != 0) {
        wanted.height = field<DWORD>(record, kHeightAt);
    }
    if (!supported(wanted)) {
        return kChangeBadMode;
    }
    s.current = wanted;
    if (flags == kUpdateRegistry) {
        s.registry = wanted;
    }
    return kChangeSuccessful;
}

PE_WINAPI HMODULE loadLibraryA(const char *name) {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (name == nullptr || strcasecmp(name, kUser32) != 0) {
        unhandled("LoadLibraryA of a library other than user32.dll");
    }
    ++s.calls.loads;
    // Repeated loads return the same address, so this count is what tells whether the handle is
    // still valid; it takes as many frees as loads to end it.
    ++s.calls.liveHandles;
    return &user32Module;
}

// The order of the checks matters: the name is tested as a number before strcmp reads it, since an
// ordinal, or null, is not a string.
PE_WINAPI FARPROC getProcAddress(HMODULE module, const char *name) {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (module != &user32Module || s.calls.liveHandles == 0) {
        misuse(s, "GetProcAddress on a handle that is not a loaded user32");
        return nullptr;
    }
    // Names below 0x10000 are ordinals.
    if (reinterpret_cast<std::uintptr_t>(name) < 0x10000 || std::strcmp(name, kQueryName) != 0) {
        unhandled("GetProcAddress of a function other than EnumDisplaySettingsA");
    }
    ++s.calls.lookups;
    // The address goes out under a generic function type; the caller must cast it back to the real
    // signature before calling it.
    return reinterpret_cast<FARPROC>(&enumDisplaySettingsA);
}

PE_WINAPI BOOL freeLibrary(HMODULE module) {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Without the check of the count, a second free of the same handle would take liveHandles
    // below zero.
    if (module != &user32Module || s.calls.liveHandles == 0) {
        misuse(s, "FreeLibrary of a handle that is not a loaded user32");
        return kFalse;
    }
    ++s.calls.frees;
    --s.calls.liveHandles;
    return kTrue;
}

} // namespace

namespace fake_windows {

void reset(Mode mode) {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.current = mode;
    s.registry = mode;
    // This zeroes liveHandles too, so a handle loaded before the reset counts as not loaded
    // afterwards.
    s.calls = Calls{};
    s.overrun = 0;
}

void overrunQueries(std::size_t bytes) {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces an earlier value rather than adding to it.
    s.overrun = bytes;
}

Mode currentMode() {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.current;
}

Mode registryMode() {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.registry;
}

Calls calls() {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // The copy, including both byte records, is complete before the lock is released.
    return s.calls;
}

const void *function(const std::string &dll, const std::string &name) {
    struct Export {
        const char *dll;
        const char *name;
        const void *address;
    };
    static const Export exports[] = {
        {"kernel32.dll", "LoadLibraryA", reinterpret_cast<const void *>(&loadLibraryA)},
        {"kernel32.dll", "GetProcAddress", reinterpret_cast<const void *>(&getProcAddress)},
        {"kernel32.dll", "FreeLibrary", reinterpret_cast<const void *>(&freeLibrary)},
        {"user32.dll", "ChangeDisplaySettingsA",
         reinterpret_cast<const void *>(&changeDisplaySettingsA)},
        {"user32.dll", kQueryName, reinterpret_cast<const void *>(&enumDisplaySettingsA)},
    };
    for (const Export &e : exports) {
        // "USER32.DLL" finds its entries, but a function name in the wrong case gives null.
        if (strcasecmp(dll.c_str(), e.dll) == 0 && name == e.name) {
            return e.address;
        }
    }
    return nullptr;
}

} // namespace fake_windows
