#ifndef VOSKAR_H
#define VOSKAR_H

#include <CoreFoundation/CoreFoundation.h>
#include <jni.h>

// Leaves a new exception of class `name` (internal form, with slashes) with
// message `msg` pending on env's thread, in place of any pending one. When the
// class cannot be found, the lookup's own error is left pending instead.
JNIEXPORT void throwByName(JNIEnv *env, const char *name, const char *msg);

// Stores in *serialNumber a new reference to the platform serial number, which
// the caller releases, or NULL when there is none. Does nothing for a null address.
JNIEXPORT void CopySerialNumber(CFStringRef *serialNumber);

extern "C" JNIEXPORT void getDiskSerial(void);

#endif
