// The library's routines as the test natives reach them: linked into the Linux build,
// or taken from a Mac image that the tests load.
#ifndef VOSKAR_ENTRIES_H
#define VOSKAR_ENTRIES_H

#include <CoreFoundation/CoreFoundation.h>
#include <jni.h>

struct VoskarEntries {
    void (*throwByName)(JNIEnv *env, const char *name, const char *msg);
    void (*copySerialNumber)(CFStringRef *serialNumber);
    jint(JNICALL *sizeOf)(JNIEnv *env, jclass receiver, jint type);
    jstring(JNICALL *getQuimbar)(JNIEnv *env, jclass receiver);
};

// The entries of the library this process tests; env is the calling thread's.
JNIEXPORT const VoskarEntries &voskarEntries(JNIEnv *env);

#endif
