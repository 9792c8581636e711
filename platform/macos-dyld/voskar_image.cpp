// libvoskar.so for the tests of the shipped Mac files. It maps the Mach-O image that
// the system property kelvra.voskar.image names, binds its imports to the fake
// platform and to this C library, and registers the image's own JNI entries with
// the JVM, so the JVM calls the shipped code itself.
#include "macho_image.h"
#include "voskar_entries.h"
#include <image_library.h>

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <fake_macos.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

extern "C" std::uintptr_t __CFConstantStringClassReference[];

namespace {

constexpr char kImageProperty[] = "kelvra.voskar.image";
constexpr char kCoreFoundation[] =
    "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation";
constexpr char kIOKit[] = "/System/Library/Frameworks/IOKit.framework/Versions/A/IOKit";
constexpr char kLibSystem[] = "/usr/lib/libSystem.B.dylib";
constexpr char kConstantStrings[] = "__cfstring";

std::uintptr_t stackGuard = 0x5EEDC0DEFACEFEEDU;

template <typename Function> const void *function(Function *address) {
    return reinterpret_cast<const void *>(address);
}

[[noreturn]] void stackCheckFailed() {
    std::fprintf(stderr, "voskar image: the Mac code overran a stack buffer\n");
    std::abort();
}

// Every lazy bind is bound when the image is mapped, so the binder is never needed.
[[noreturn]] void lazyBinderReached() {
    std::fprintf(stderr, "voskar image: the Mac code reached dyld_stub_binder\n");
    std::abort();
}

#if defined(__aarch64__)
} // namespace

// Apple's arm64 convention passes every variadic argument on the stack, in 8-byte slots,
// where Linux passes them in registers. An adapter hands the caller's stack slots to
// vprintf as a va_list whose register areas are used up.
struct AapcsVaList {
    void *stack;
    void *generalTop;
    void *vectorTop;
    int generalOffset;
    int vectorOffset;
};
static_assert(sizeof(AapcsVaList) == sizeof(va_list), "va_list is AAPCS64's");

static void argumentsOnStack(va_list &args, void *stack) {
    const AapcsVaList layout{stack, nullptr, nullptr, 0, 0};
    std::memcpy(&args, &layout, sizeof layout);
}

extern "C" int printfFromAppleStack(const char *format, void *stack) {
    va_list args;
    argumentsOnStack(args, stack);
    return std::vprintf(format, args);
}

extern "C" int snprintfFromAppleStack(char *str, size_t size, const char *format, void *stack) {
    va_list args;
    argumentsOnStack(args, stack);
    return std::vsnprintf(str, size, format, args);
}

// At entry the stack pointer is the first variadic slot: pass it on and branch, so
// the adapter returns straight to the Mac code.
extern "C" int applePrintf(const char *format, ...);
extern "C" int appleSnprintf(char *str, size_t size, const char *format, ...);
asm(".text\n"
    ".p2align 2\n"
    ".globl applePrintf\n"
    ".hidden applePrintf\n"
    ".type applePrintf, %function\n"
    "applePrintf:\n"
    "  mov x1, sp\n"
    "  b printfFromAppleStack\n"
    ".size applePrintf, . - applePrintf\n"
    ".globl appleSnprintf\n"
    ".hidden appleSnprintf\n"
    ".type appleSnprintf, %function\n"
    "appleSnprintf:\n"
    "  mov x3, sp\n"
    "  b snprintfFromAppleStack\n"
    ".size appleSnprintf, . - appleSnprintf\n");

namespace {
const void *const kPrintf = function(&applePrintf);
const void *const kSnprintf = function(&appleSnprintf);
#else
// x86_64 passes variadic arguments alike on both systems.
const void *const kPrintf = function(&std::printf);
const void *const kSnprintf = function(&std::snprintf);
#endif

std::vector<MachOBinding> bindings() {
    return {
        {kCoreFoundation, "_CFRelease", function(&CFRelease)},
        {kCoreFoundation, "_CFStringGetCString", function(&CFStringGetCString)},
        {kCoreFoundation, "___CFStringMakeConstantString", function(&__CFStringMakeConstantString)},
        {kCoreFoundation, "___CFConstantStringClassReference", __CFConstantStringClassReference},
        {kCoreFoundation, "_kCFAllocatorDefault", static_cast<const void *>(&kCFAllocatorDefault)},
        {kIOKit, "_IOServiceMatching", function(&IOServiceMatching)},
        {kIOKit, "_IOServiceGetMatchingService", function(&IOServiceGetMatchingService)},
        {kIOKit, "_IORegistryEntryCreateCFProperty", function(&IORegistryEntryCreateCFProperty)},
        {kIOKit, "_IOObjectRelease", function(&IOObjectRelease)},
        {kIOKit, "_kIOMasterPortDefault", &kIOMasterPortDefault},
        {kLibSystem, "_printf", kPrintf},
        {kLibSystem, "_snprintf", kSnprintf},
        {kLibSystem, "_memset", function(&std::memset)},
        {kLibSystem, "_memcpy", function(&std::memcpy)},
        // The Mac file imports what its compiler emits for zeroing; the host's serves it.
        // NOLINTNEXTLINE(bugprone-unsafe-functions,cert-msc24-c,cert-msc33-c)
        {kLibSystem, "___bzero", function(&bzero)},
        {kLibSystem, "___stack_chk_fail", function(&stackCheckFailed)},
        {kLibSystem, "___stack_chk_guard", &stackGuard},
        {kLibSystem, "dyld_stub_binder", function(&lazyBinderReached)},
    };
}

template <typename Function> Function entry(const MachOImage &image, const char *symbol) {
    return reinterpret_cast<Function>(image.exported(symbol));
}

} // namespace

const VoskarEntries &voskarEntries(JNIEnv *env) {
    // Mapped once and kept for the life of the process, as the JVM keeps a library.
    static const VoskarEntries entries = [env] {
        const auto *image =
            new MachOImage(imageProperty(env, kImageProperty, "the Mach-O file"), bindings());
        for (const MachOSection &section : image->sections()) {
            if (section.name == kConstantStrings) {
                fake_macos::addConstantStringSection(section.address, section.size);
            }
        }
        return VoskarEntries{
            entry<decltype(VoskarEntries::throwByName)>(*image, "__Z11throwByNameP7JNIEnv_PKcS2_"),
            entry<decltype(VoskarEntries::copySerialNumber)>(
                *image, "__Z16CopySerialNumberPPK10__CFString"),
            entry<decltype(VoskarEntries::sizeOf)>(*image,
                                                   "_Java_com_kelvra_voskar_Platform_sizeof"),
            entry<decltype(VoskarEntries::getQuimbar)>(
                *image, "_Java_com_kelvra_voskar_Quimbar_getQuimbar")};
    }();
    return entries;
}

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) {
        return JNI_ERR;
    }
    const VoskarEntries &voskar = voskarEntries(env);
    const bool registered =
        registerNative(env, "com/kelvra/voskar/Platform", "sizeof", "(I)I",
                       reinterpret_cast<void *>(voskar.sizeOf)) &&
        registerNative(env, "com/kelvra/voskar/Quimbar", "getQuimbar", "()Ljava/lang/String;",
                       reinterpret_cast<void *>(voskar.getQuimbar));
    return registered ? JNI_VERSION_1_6 : JNI_ERR;
}
