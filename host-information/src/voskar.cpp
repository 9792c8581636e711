/*
 * Reads the Mac's serial number from the IOKit registry for Java, and answers a size query by type
 * code. The serial travels as an owned CFString, then as Latin-1 in a fixed buffer, and finally as
 * modified UTF-8 for the Java string. Failures on that path end in an empty string, while an
 * unknown type code raises a Java exception through throwByName.
 */
#include "voskar.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <stddef.h>
#include <stdio.h>

#include "com_kelvra_voskar_Platform.h"
#include "com_kelvra_voskar_Quimbar.h"

namespace {

constexpr const char kIllegalArgumentException[] = "java/lang/IllegalArgumentException";
constexpr const char kInvalidSizeofFormat[] = "Invalid sizeof type %d";
constexpr size_t kMessageSize = 1024;
// Byte sizes by type code, those of the 64-bit library.
constexpr jint kSizes[] = {8, 8, 4, 8};
constexpr jint kSizeCount = sizeof kSizes / sizeof kSizes[0];

constexpr const char kPlatformExpertDevice[] = "IOPlatformExpertDevice";
constexpr const char kSerialFormat[] = "Serial=%s\n";
// Room for 39 characters and the terminator; the re-encoded form then needs at most 2 * 39 + 1 =
// 79 bytes.
constexpr CFIndex kSerialSize = 40;
// Every Latin-1 character takes at most two bytes of modified UTF-8.
constexpr size_t kSerialUtfSize = 2 * (kSerialSize - 1) + 1;

// A CFSTR constant is not owned by its user, so nobody releases it.
CFStringRef serialNumberKey() {
    return CFSTR("IOPlatformSerialNumber");
}

// NewStringUTF expects modified UTF-8, so Latin-1 bytes of 0x80 and above are
// re-encoded; `utf` holds kSerialUtfSize bytes.
void latin1ToModifiedUtf8(const char *latin1, char *utf) {
    for (; *latin1 != '\0'; ++latin1) {
        const auto byte = static_cast<unsigned char>(*latin1);
        // ASCII is copied as is; 0xE9, for example, becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
        // 0x29).
        if (byte < 0x80) {
            *utf++ = static_cast<char>(byte);
        } else {
            *utf++ = static_cast<char>(0xC0 | (byte >> 6));
            *utf++ = static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    *utf = '\0';
}

} // namespace

void throwByName(JNIEnv *env, const char *name, const char *msg) {
    // FindClass must not be called while an exception is pending.
    env->ExceptionClear();
    jclass cls = env->FindClass(name);
    if (cls != nullptr) {
        env->ThrowNew(cls, msg);
        env->DeleteLocalRef(cls);
    }
}

void CopySerialNumber(CFStringRef *serialNumber) {
    if (serialNumber == nullptr) {
        return;
    }
    *serialNumber = nullptr;
    // The lookup consumes the matching dictionary.
    const io_service_t expert =
        IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kPlatformExpertDevice));
    if (expert == IO_OBJECT_NULL) {
        return;
    }
    // A Create function returns an owned reference, which passes to the caller and outlives the
    // release of the service below.
    CFTypeRef property =
        IORegistryEntryCreateCFProperty(expert, serialNumberKey(), kCFAllocatorDefault, 0);
    if (property != nullptr) {
        *serialNumber = static_cast<CFStringRef>(property);
    }
    IOObjectRelease(expert);
}

void getDiskSerial(void) {}

JNIEXPORT jstring JNICALL Java_com_kelvra_voskar_Quimbar_getQuimbar(JNIEnv *env, jclass) {
    // Stays empty when there is no serial or it does not fit the buffer.
    char serial[kSerialSize] = "";
    CFStringRef serialNumber = nullptr;
    CopySerialNumber(&serialNumber);
    if (serialNumber != nullptr) {
        // The conversion fails for 40 or more characters or for one outside Latin-1, and may leave
        // partial text behind, hence the reset.
        if (!CFStringGetCString(serialNumber, serial, kSerialSize, kCFStringEncodingISOLatin1)) {
            serial[0] = '\0';
        }
        CFRelease(serialNumber);
    }
    printf(kSerialFormat, serial);

    char utf[kSerialUtfSize];
    latin1ToModifiedUtf8(serial, utf);
    return env->NewStringUTF(utf);
}

JNIEXPORT jint JNICALL Java_com_kelvra_voskar_Platform_sizeof(JNIEnv *env, jclass, jint type) {
    // Code 2 yields 4; codes -1 and 4 both fall through to the exception.
    if (type >= 0 && type < kSizeCount) {
        return kSizes[type];
    }
    char message[kMessageSize];
    snprintf(message, sizeof message, kInvalidSizeofFormat, static_cast<int>(type));
    throwByName(env, kIllegalArgumentException, message);
    // Java never sees this value, since the pending exception is thrown on return.
    return -1;
}
