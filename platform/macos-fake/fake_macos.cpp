// The fake speaks the platform's documented values and layouts, not the declaration
// layer's, so that a wrong value in the layer shows as a failure in the tests.
#include "fake_macos.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Boolean = unsigned char;
using CFIndex = long;
using CFStringEncoding = std::uint32_t;
using mach_port_t = unsigned int;
using io_object_t = mach_port_t;
using kern_return_t = int;

constexpr CFStringEncoding kISOLatin1 = 0x0201;
constexpr io_object_t kNullObject = 0;
constexpr kern_return_t kSuccess = 0;
constexpr kern_return_t kInvalidArgument = 4;

// A constant string as the Mac compilers lay out CFSTR literals: the class, flags that
// tell 8-bit from UTF-16 text, the characters and their count.
struct ConstantString {
    const void *isa;
    std::uint32_t flags;
    const void *characters;
    long length;
};
constexpr std::uint32_t kConstantEightBit = 0x07C8;
constexpr std::uint32_t kConstantUtf16 = 0x07D0;

struct FakeString {
    std::u16string text;
};

struct FakeDictionary {
    std::string serviceClass;
};

constexpr char kPlatformExpertDevice[] = "IOPlatformExpertDevice";
constexpr char16_t kSerialNumberKey[] = u"IOPlatformSerialNumber";
constexpr char kScribble = '#';

struct State {
    std::mutex mutex;
    fake_macos::Registry registry;
    // Live Core Foundation objects this fake made, each with whether it is a string.
    std::map<const void *, bool> liveCF;
    std::set<io_object_t> liveServices;
    // Constant strings of the Linux build, which live for the whole process.
    std::map<std::string, FakeString *> constants;
    // Where loaded Mac images keep their constant strings.
    std::vector<std::pair<const char *, const char *>> constantSections;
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

// A constant string of a loaded Mac image: in one of its constant-string sections,
// pointing at the class of constant strings.
bool isConstantString(const State &s, const void *ref);

bool isOwnConstant(const State &s, const void *ref) {
    return std::any_of(s.constants.begin(), s.constants.end(),
                       [ref](const auto &constant) { return constant.second == ref; });
}

// The text of any string the platform would accept; false (a misuse) for anything else.
bool textOf(State &s, const void *ref, std::u16string &text) {
    auto live = s.liveCF.find(ref);
    if ((live != s.liveCF.end() && live->second) || isOwnConstant(s, ref)) {
        text = static_cast<const FakeString *>(ref)->text;
        return true;
    }
    if (isConstantString(s, ref)) {
        const auto *constant = static_cast<const ConstantString *>(ref);
        text.clear();
        if (constant->flags == kConstantEightBit) {
            const auto *bytes = static_cast<const unsigned char *>(constant->characters);
            text.assign(bytes, bytes + constant->length);
            return true;
        }
        if (constant->flags == kConstantUtf16) {
            const auto *units = static_cast<const char16_t *>(constant->characters);
            text.assign(units, units + constant->length);
            return true;
        }
        misuse(s, "a constant string with flags the platform does not lay out");
        return false;
    }
    misuse(s, "a string that is not alive, or not a string");
    return false;
}

} // namespace

namespace fake_macos {

void setRegistry(const Registry &registry) {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.registry = registry;
    s.misuses = 0;
    s.calls = 0;
}

long liveObjects() {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<long>(s.liveCF.size() + s.liveServices.size());
}

long misuses() {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.misuses;
}

void addConstantStringSection(const void *begin, std::size_t size) {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const auto *first = static_cast<const char *>(begin);
    s.constantSections.emplace_back(first, first + size);
}

long calls() {
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

} // namespace fake_macos

extern "C" {

// The class of constant strings; Mac code compiled with CFSTR points at it.
std::uintptr_t __CFConstantStringClassReference[4];

extern const void *const kCFAllocatorDefault;
const void *const kCFAllocatorDefault = nullptr;
extern const mach_port_t kIOMasterPortDefault;
const mach_port_t kIOMasterPortDefault = 0;

const void *__CFStringMakeConstantString(const char *cStr) {
    State &s = state();
    auto lock = enter(s);
    FakeString *&constant = s.constants[cStr];
    if (constant == nullptr) {
        constant = new FakeString{std::u16string(cStr, cStr + std::strlen(cStr))};
    }
    return constant;
}

void CFRelease(const void *cf) {
    State &s = state();
    auto lock = enter(s);
    // Constant strings are never deallocated: releasing one changes nothing.
    if (isOwnConstant(s, cf) || isConstantString(s, cf)) {
        return;
    }
    auto live = s.liveCF.find(cf);
    if (live == s.liveCF.end()) {
        misuse(s, "CFRelease of an object that is not alive");
        return;
    }
    if (live->second) {
        delete static_cast<const FakeString *>(cf);
    } else {
        delete static_cast<const FakeDictionary *>(cf);
    }
    s.liveCF.erase(live);
}

Boolean CFStringGetCString(const void *theString, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    State &s = state();
    auto lock = enter(s);
    if (buffer == nullptr || bufferSize <= 0) {
        misuse(s, "CFStringGetCString without a buffer");
        return 0;
    }
    std::u16string text;
    if (!textOf(s, theString, text)) {
        return 0;
    }
    if (encoding != kISOLatin1) {
        misuse(s, "CFStringGetCString with an encoding the fake does not know");
        return 0;
    }
    bool fits = static_cast<CFIndex>(text.size()) < bufferSize;
    for (const char16_t c : text) {
        fits = fits && c <= 0xFF;
    }
    if (!fits) {
        // Like the real one, a failed conversion leaves the buffer undefined.
        std::memset(buffer, kScribble, static_cast<size_t>(bufferSize - 1));
        buffer[bufferSize - 1] = '\0';
        return 0;
    }
    for (const char16_t c : text) {
        *buffer++ = static_cast<char>(c);
    }
    *buffer = '\0';
    return 1;
}

void *IOServiceMatching(const char *name) {
    State &s = state();
    auto lock = enter(s);
    auto *matching = new FakeDictionary{name};
    s.liveCF.emplace(matching, false);
    return matching;
}

io_object_t IOServiceGetMatchingService(mach_port_t mainPort, const void *matching) {
    State &s = state();
    auto lock = enter(s);
    if (mainPort != kIOMasterPortDefault) {
        misuse(s, "IOServiceGetMatchingService on another port");
    }
    auto live = s.liveCF.find(matching);
    if (live == s.liveCF.end() || live->second) {
        misuse(s, "IOServiceGetMatchingService with a dictionary that is not alive");
        return kNullObject;
    }
    s.liveCF.erase(live);
    const auto *dictionary = static_cast<const FakeDictionary *>(matching);
    const bool found =
        dictionary->serviceClass == kPlatformExpertDevice && s.registry.hasPlatformExpert;
    delete dictionary;
    if (!found) {
        return kNullObject;
    }
    const io_object_t service = s.nextService++;
    s.liveServices.insert(service);
    return service;
}

const void *IORegistryEntryCreateCFProperty(io_object_t entry, const void *key, const void *,
                                            std::uint32_t options) {
    State &s = state();
    auto lock = enter(s);
    std::u16string name;
    if (s.liveServices.count(entry) == 0 || options != 0 || !textOf(s, key, name)) {
        misuse(s, "IORegistryEntryCreateCFProperty on a dead entry, or with a bad key or options");
        return nullptr;
    }
    if (name != kSerialNumberKey || !s.registry.hasSerialNumber) {
        return nullptr;
    }
    auto *property = new FakeString{s.registry.serialNumber};
    s.liveCF.emplace(property, true);
    return property;
}

kern_return_t IOObjectRelease(io_object_t object) {
    State &s = state();
    auto lock = enter(s);
    if (s.liveServices.erase(object) == 0) {
        misuse(s, "IOObjectRelease of an object that is not alive");
        return kInvalidArgument;
    }
    return kSuccess;
}

} // extern "C"

namespace {

bool isConstantString(const State &s, const void *ref) {
    const auto *at = static_cast<const char *>(ref);
    for (const auto &section : s.constantSections) {
        if (at >= section.first && at + sizeof(ConstantString) <= section.second &&
            static_cast<std::size_t>(at - section.first) % sizeof(ConstantString) == 0) {
            return static_cast<const ConstantString *>(ref)->isa ==
                   __CFConstantStringClassReference;
        }
    }
    return false;
}

} // namespace
