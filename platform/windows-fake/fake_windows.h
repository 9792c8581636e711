// Test control of the fake kernel32 and user32 that stand in for Windows on Linux:
// one display with a table of modes it supports. The fake is thread-safe.
#ifndef FAKE_WINDOWS_H
#define FAKE_WINDOWS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fake_windows {

// The documented size of the ANSI mode record, DEVMODEA.
constexpr std::size_t kModeRecordSize = 156;

struct Mode {
    std::uint32_t width;
    std::uint32_t height;
};

// What the display does and what the DLL asked of it since the last reset.
struct Calls {
    long loads;       // LoadLibraryA of user32
    long lookups;     // GetProcAddress of EnumDisplaySettingsA
    long queries;     // EnumDisplaySettingsA
    long changes;     // ChangeDisplaySettingsA
    long frees;       // FreeLibrary of a user32 handle
    long liveHandles; // user32 handles handed out and not freed
    long misuses;     // calls Windows would refuse; each is also reported on stderr
    std::uint32_t lastFlags;
    std::vector<unsigned char> recordAtQuery;  // as the query received it
    std::vector<unsigned char> recordAtChange; // as the change received it
};

// Sets the display to mode, also as the mode saved in the registry, and clears the calls and
// any overrun.
void reset(Mode mode);
// From now on the query also writes this many bytes past the end of the record it is given, as
// a faulty display driver might: what the caller's stack cookie is there to catch.
void overrunQueries(std::size_t bytes);
Mode currentMode();
// The mode Windows would restore at the next start: changed only by CDS_UPDATEREGISTRY.
Mode registryMode();
Calls calls();

// The Windows functions, by "DLL!function", with Windows' calling convention for this
// machine; how a test loader binds a DLL's imports to the fake.
const void *function(const std::string &dll, const std::string &name);

} // namespace fake_windows

#endif
