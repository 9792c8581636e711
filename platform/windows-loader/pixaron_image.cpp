// libpixaron.so for the tests of a shipped DLL of this process's machine. It maps the PE
// image that the system property kelvra.pixaron.image names, binds its imports to the fake
// Windows and to this C library, and registers a native method with the JVM that calls the
// image's own JNI entry as a Windows JVM of this machine does (pe_machine.h).
#include "pe_image.h"
#include "pe_machine.h"
#include <image_library.h>

#include <fake_windows.h>

#include <jni.h>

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

// The image's entry, mapped for the life of the process, as the JVM keeps a library.
pe_machine::Entry4 entry = nullptr;

// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own signature, as Windows code calls it.
PE_CDECL int windowsPrintf(const char *format, ...) {
    PE_VA_LIST args;
    PE_VA_START(args, format);
    const int written = pe_machine::printFormatted(format, args);
    PE_VA_END(args);
    return written;
}

PE_CDECL void *windowsMemset(void *to, int value, std::size_t size) {
    return std::memset(to, value, size);
}

void JNICALL changePixaron(JNIEnv *env, jclass receiver, jint width, jint height) {
    pe_machine::callEntry4(entry, kEntry, env, receiver, width, height);
}

std::vector<PeBinding> bindings() {
    std::vector<PeBinding> all{
        {kCRuntime, "printf", reinterpret_cast<const void *>(&windowsPrintf)},
        {kCRuntime, "memset", reinterpret_cast<const void *>(&windowsMemset)},
    };
    for (const char *function : {"LoadLibraryA", "GetProcAddress", "FreeLibrary"}) {
        all.push_back({kKernel32, function, fake_windows::function(kKernel32, function)});
    }
    all.push_back({kUser32, "ChangeDisplaySettingsA",
                   fake_windows::function(kUser32, "ChangeDisplaySettingsA")});
    return all;
}

// The entry, by its plain name, and on x86 by its decorated one too, which must be the same.
pe_machine::Entry4 lookUpEntry(const PeImage &image) {
    void *plain = image.exported(kEntry);
    if (pe_machine::kStdcallSuffix != nullptr &&
        image.exported(std::string(kEntry) + pe_machine::kStdcallSuffix) != plain) {
        std::fprintf(stderr, "PE image: %s and %s%s are different functions\n", kEntry, kEntry,
                     pe_machine::kStdcallSuffix);
        std::abort();
    }
    return reinterpret_cast<pe_machine::Entry4>(plain);
}

} // namespace

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) {
        return JNI_ERR;
    }
    const auto *image = new PeImage(imageProperty(env, kImageProperty, "the DLL"), bindings());
    entry = lookUpEntry(*image);
    return registerNative(env, kClass, kMethod, kSignature,
                          reinterpret_cast<void *>(&changePixaron))
               ? JNI_VERSION_1_6
               : JNI_ERR;
}
