// libpixaron.so for the tests of a shipped DLL of this process's machine. It maps the PE
// image that the system property kelvra.pixaron.image names, binds its imports to the fake
// Windows and to this C library, and registers a native method with the JVM that calls the
// image's own JNI entry as a Windows JVM of this machine does (pe_machine.h), and the natives
// of the test class ImageProbe, which read what the loader did for the image's load
// configuration.
#include "pe_image.h"
#include "pe_machine.h"
#include <image_library.h>

#include "pixaron_bindings.h"

#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kImageProperty[] = "kelvra.pixaron.image";
constexpr char kClass[] = "com/kelvra/tessaron/resolution/Pixaron";
constexpr char kMethod[] = "changePixaron";
constexpr char kSignature[] = "(II)V";
constexpr char kProbeClass[] = "com/kelvra/tessaron/resolution/ImageProbe";

// The image and its entry, mapped for the life of the process, as the JVM keeps a library.
const PeImage *mapped = nullptr;
pe_machine::Entry4 entry = nullptr;

void JNICALL changePixaron(JNIEnv *env, jclass receiver, jint width, jint height) {
    pe_machine::callEntry4(entry, kPixaronEntry, env, receiver, width, height);
}

// {the default the file holds, the value now}
jlongArray JNICALL cookie(JNIEnv *env, jclass) {
    const jlong values[] = {static_cast<jlong>(mapped->cookieInFile()),
                            static_cast<jlong>(mapped->cookie())};
    jlongArray array = env->NewLongArray(2);
    if (array != nullptr) {
        env->SetLongArrayRegion(array, 0, 2, values);
    }
    return array;
}

// The targets the guard let pass since the last call.
jobjectArray JNICALL takeGuardPassed(JNIEnv *env, jclass) {
    const std::vector<std::string> passed = peGuardPassed();
    peGuardReset();
    jclass string = env->FindClass("java/lang/String");
    if (string == nullptr) {
        return nullptr;
    }
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(passed.size()), string, nullptr);
    env->DeleteLocalRef(string);
    for (std::size_t i = 0; array != nullptr && i < passed.size(); ++i) {
        jstring name = env->NewStringUTF(passed[i].c_str());
        if (name == nullptr) {
            return nullptr;
        }
        env->SetObjectArrayElement(array, static_cast<jsize>(i), name);
        env->DeleteLocalRef(name);
    }
    return array;
}

} // namespace

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) {
        return JNI_ERR;
    }
    mapped = new PeImage(imageProperty(env, kImageProperty, "the DLL"), pixaronImports(),
                         pixaronHandedOut());
    entry = pixaronEntry(*mapped);
    return registerNative(env, kClass, kMethod, kSignature,
                          reinterpret_cast<void *>(&changePixaron)) &&
                   registerNative(env, kProbeClass, "cookie", "()[J",
                                  reinterpret_cast<void *>(&cookie)) &&
                   registerNative(env, kProbeClass, "takeGuardPassed", "()[Ljava/lang/String;",
                                  reinterpret_cast<void *>(&takeGuardPassed))
               ? JNI_VERSION_1_6
               : JNI_ERR;
}
