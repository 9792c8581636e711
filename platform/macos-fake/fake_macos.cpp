#include "fake_macos.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

struct __CFString {
    std::u16string text;
};

struct __CFDictionary {
    std::string serviceClass;
};

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const mach_port_t kIOMasterPortDefault = 0;

namespace {

constexpr char kPlatformExpertDevice[] = "IOPlatformExpertDevice";
constexpr char16_t kSerialNumberKey[] = u"IOPlatformSerialNumber";
constexpr char kScribble = '#';

struct State {
    std::mutex mutex;
    fake_macos::Registry registry;
    // Live Core Foundation objects, each with whether it is a string.
    std::map<const void *, bool> liveCF;
    std::set<io_object_t> liveServices;
    std::map<std::string, __CFString *> constants;
    io_object_t nextService = 1;
    long misuses = 0;
    long calls = 0;
};

State &state() {
    static State instance;
    return instance;
}

// Locks the fake for the rest of a call and counts the call.
std::unique_lock<std::mutex> enter(State &s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    ++s.calls;
    return lock;
}

void misuse(State &s, const char *what) {
    ++s.misuses;
    std::fprintf(stderr, "fake macOS: %s\n", what);
}

} // namespace

namespace fake_macos {

void setRegistry(const Registry &registry) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.registry = registry;
    s.misuses = 0;
    s.calls = 0;
}

long liveObjects() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<long>(s.liveCF.size() + s.liveServices.size());
}

long misuses() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.misuses;
}

long calls() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

} // namespace fake_macos

extern "C" {

CFStringRef __CFStringMakeConstantString(const char *cStr) {
    State &s = state();
    auto lock = enter(s);
    __CFString *&constant = s.constants[cStr];
    if (constant == nullptr) {
        constant = new __CFString{std::u16string(cStr, cStr + std::strlen(cStr))};
    }
    return constant;
}

void CFRelease(CFTypeRef cf) {
    State &s = state();
    auto lock = enter(s);
    auto live = s.liveCF.find(cf);
    if (live == s.liveCF.end()) {
        misuse(s, "CFRelease of an object that is not alive");
        return;
    }
    if (live->second) {
        delete static_cast<const __CFString *>(cf);
    } else {
        delete static_cast<const __CFDictionary *>(cf);
    }
    s.liveCF.erase(live);
}

Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    State &s = state();
    auto lock = enter(s);
    if (theString == nullptr || buffer == nullptr || bufferSize <= 0) {
        misuse(s, "CFStringGetCString with a null string or buffer");
        return false;
    }
    if (encoding != kCFStringEncodingISOLatin1) {
        misuse(s, "CFStringGetCString with an encoding the fake does not know");
        return false;
    }
    const std::u16string &text = theString->text;
    bool fits = static_cast<CFIndex>(text.size()) < bufferSize;
    for (char16_t c : text) {
        fits = fits && c <= 0xFF;
    }
    if (!fits) {
        // Like the real one, a failed conversion leaves the buffer undefined.
        std::memset(buffer, kScribble, static_cast<size_t>(bufferSize - 1));
        buffer[bufferSize - 1] = '\0';
        return false;
    }
    for (char16_t c : text) {
        *buffer++ = static_cast<char>(c);
    }
    *buffer = '\0';
    return true;
}

CFMutableDictionaryRef IOServiceMatching(const char *name) {
    State &s = state();
    auto lock = enter(s);
    auto *matching = new __CFDictionary{name};
    s.liveCF.emplace(matching, false);
    return matching;
}

io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching) {
    State &s = state();
    auto lock = enter(s);
    if (mainPort != kIOMasterPortDefault) {
        misuse(s, "IOServiceGetMatchingService on another port");
    }
    if (s.liveCF.erase(matching) == 0) {
        misuse(s, "IOServiceGetMatchingService with a dictionary that is not alive");
        return IO_OBJECT_NULL;
    }
    const bool found =
        matching->serviceClass == kPlatformExpertDevice && s.registry.hasPlatformExpert;
    delete matching;
    if (!found) {
        return IO_OBJECT_NULL;
    }
    io_object_t service = s.nextService++;
    s.liveServices.insert(service);
    return service;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef, IOOptionBits options) {
    State &s = state();
    auto lock = enter(s);
    if (s.liveServices.count(entry) == 0 || key == nullptr || options != 0) {
        misuse(s, "IORegistryEntryCreateCFProperty on a dead entry, or with a null key or options");
        return nullptr;
    }
    if (key->text != kSerialNumberKey || !s.registry.hasSerialNumber) {
        return nullptr;
    }
    auto *property = new __CFString{s.registry.serialNumber};
    s.liveCF.emplace(property, true);
    return property;
}

kern_return_t IOObjectRelease(io_object_t object) {
    State &s = state();
    auto lock = enter(s);
    if (s.liveServices.erase(object) == 0) {
        misuse(s, "IOObjectRelease of an object that is not alive");
        return 1;
    }
    return 0;
}

} // extern "C"
