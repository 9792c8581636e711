// What the test libraries that map a shipped image into the JVM share.
#ifndef IMAGE_LIBRARY_H
#define IMAGE_LIBRARY_H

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

// Registers one native method of the class; false, with the JVM's exception pending, when the
// class or the method cannot be had.
inline bool registerNative(JNIEnv *env, const char *className, const char *name,
                           const char *signature, void *code) {
    jclass cls = env->FindClass(className);
    if (cls == nullptr) {
        return false;
    }
    const JNINativeMethod method{const_cast<char *>(name), const_cast<char *>(signature), code};
    const bool registered = env->RegisterNatives(cls, &method, 1) == JNI_OK;
    env->DeleteLocalRef(cls);
    return registered;
}

#endif
