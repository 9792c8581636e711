/* Core Foundation, as far as this project uses it: written from the documented
 * signatures so the library builds where no macOS SDK is installed. */
#ifndef COREFOUNDATION_COREFOUNDATION_H
#define COREFOUNDATION_COREFOUNDATION_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef unsigned int UInt32;
typedef signed long CFIndex;
typedef UInt32 CFStringEncoding;

typedef const void *CFTypeRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFString *CFStringRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef struct __CFDictionary *CFMutableDictionaryRef;

enum { kCFStringEncodingISOLatin1 = 0x0201 };

extern const CFAllocatorRef kCFAllocatorDefault;

void CFRelease(CFTypeRef cf);

/* Fails when the text and its terminator do not fit bufferSize bytes, or a
 * character has no form in the encoding; the buffer is then undefined. */
Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

CFStringRef __CFStringMakeConstantString(const char *cStr);

/* Constant strings live for the whole process and are never released. */
#if defined(__APPLE__) && defined(__has_builtin)
#if __has_builtin(__builtin___CFStringMakeConstantString)
#define CFSTR(cStr) ((CFStringRef)__builtin___CFStringMakeConstantString("" cStr ""))
#endif
#endif
#ifndef CFSTR
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
#endif

#ifdef __cplusplus
}
#endif

#endif
