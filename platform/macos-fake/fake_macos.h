// Test control of the fake I/O Registry and Core Foundation that stand in for
// macOS on Linux. The fake is thread-safe.
#ifndef FAKE_MACOS_H
#define FAKE_MACOS_H

#include <cstddef>
#include <string>

namespace fake_macos {

struct Registry {
    bool hasPlatformExpert = true;
    bool hasSerialNumber = true;
    std::u16string serialNumber;
};

// Replaces the registry's content and resets the counters.
void setRegistry(const Registry &registry);

// Service objects and Core Foundation objects handed out and not yet released.
long liveObjects();

// Calls that the real platform would not accept (a release of a dead object,
// a conversion of a null string, ...); each is also reported on stderr.
long misuses();

// Makes the constant strings in a loaded Mac image's constant-string section
// (__DATA,__cfstring) known as strings.
void addConstantStringSection(const void *begin, std::size_t size);

// Calls into the fake since the last setRegistry.
long calls();

} // namespace fake_macos

#endif
