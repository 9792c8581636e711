// What the test libraries that map a shipped image into the JVM share.
#ifndef IMAGE_PROPERTY_H
#define IMAGE_PROPERTY_H

#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The file that the system property names; ends the process, saying which property to set to
// what, when it is not set.
inline std::string imageProperty(JNIEnv *env, const char *property, const char *what) {
    jclass system = env->FindClass("java/lang/System");
    jmethodID getProperty =
        env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    jstring name = env->NewStringUTF(property);
    auto *value = static_cast<jstring>(env->CallStaticObjectMethod(system, getProperty, name));
    const bool failed = env->ExceptionCheck() == JNI_TRUE;
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(system);
    if (failed || value == nullptr) {
        std::fprintf(stderr, "set the system property %s to %s\n", property, what);
        std::abort();
    }
    const char *chars = env->GetStringUTFChars(value, nullptr);
    std::string path(chars);
    env->ReleaseStringUTFChars(value, chars);
    env->DeleteLocalRef(value);
    return path;
}

#endif
