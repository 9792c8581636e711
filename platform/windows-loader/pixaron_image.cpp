// libpixaron.so for the tests of the shipped arm64 DLL. It maps the PE image that the
// system property kelvra.pixaron.image names, binds its imports to the fake Windows and
// to this C library, and registers the image's own JNI entry with the JVM, so the JVM
// calls the shipped code itself.
#include "pe_image.h"
#include <image_library.h>

#include <fake_windows.h>

#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kImageProperty[] = "kelvra.pixaron.image";
constexpr char kEntry[] = "Java_com_kelvra_tessaron_resolution_Pixaron_changePixaron";
constexpr char kClass[] = "com/kelvra/tessaron/resolution/Pixaron";
constexpr char kMethod[] = "changePixaron";
constexpr char kSignature[] = "(II)V";
constexpr char kKernel32[] = "KERNEL32.dll";
constexpr char kUser32[] = "USER32.dll";
constexpr char kCRuntime[] = "msvcrt.dll";
constexpr char kPlainConversions[] = "diuxXcsp%";
constexpr char kFormatFlags[] = "-+ #0123456789.*";

// Windows passes variadic floating-point arguments in general registers where Linux uses
// vector registers, and its long is 32 bits: the two read alike only plain int, char,
// string and pointer conversions, so any other format ends the process.
void checkFormat(const char *format) {
    for (const char *at = std::strchr(format, '%'); at != nullptr; at = std::strchr(at, '%')) {
        ++at;
        at += std::strspn(at, kFormatFlags);
        if (*at == '\0' || std::strchr(kPlainConversions, *at) == nullptr) {
            std::fprintf(stderr,
                         "pixaron image: printf format \"%s\" has a conversion that Windows and "
                         "Linux pass differently\n",
                         format);
            std::abort();
        }
        ++at;
    }
}

// A variadic callee of Linux reads integer and pointer arguments from the registers and
// stack slots where Windows' caller left them. It has printf's own signature.
// NOLINTNEXTLINE(cert-dcl50-cpp)
int windowsPrintf(const char *format, ...) {
    checkFormat(format);
    va_list args;
    va_start(args, format);
    const int written = std::vprintf(format, args);
    va_end(args);
    return written;
}

std::vector<PeBinding> bindings() {
    std::vector<PeBinding> all{
        {kCRuntime, "printf", reinterpret_cast<const void *>(&windowsPrintf)},
        {kCRuntime, "memset", reinterpret_cast<const void *>(&std::memset)},
    };
    for (const char *function : {"LoadLibraryA", "GetProcAddress", "FreeLibrary"}) {
        all.push_back({kKernel32, function, fake_windows::function(kKernel32, function)});
    }
    all.push_back({kUser32, "ChangeDisplaySettingsA",
                   fake_windows::function(kUser32, "ChangeDisplaySettingsA")});
    return all;
}

} // namespace

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) {
        return JNI_ERR;
    }
    // Mapped for the life of the process, as the JVM keeps a library.
    const auto *image = new PeImage(imageProperty(env, kImageProperty, "the DLL"), bindings());
    return registerNative(env, kClass, kMethod, kSignature, image->exported(kEntry))
               ? JNI_VERSION_1_6
               : JNI_ERR;
}
