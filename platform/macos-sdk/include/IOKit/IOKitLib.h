/* IOKit, as far as this project uses it: written from the documented signatures
 * so the library builds where no macOS SDK is installed. */
#ifndef IOKIT_IOKITLIB_H
#define IOKIT_IOKITLIB_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int mach_port_t;
typedef int kern_return_t;
typedef UInt32 IOOptionBits;
typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_registry_entry_t;

#define IO_OBJECT_NULL ((io_object_t)0)

extern const mach_port_t kIOMasterPortDefault;

/* The caller owns the dictionary until it hands it to a call that consumes it. */
CFMutableDictionaryRef IOServiceMatching(const char *name);

/* Consumes one reference to matching, whatever the result. */
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching);

/* Returns a new reference that the caller releases, or NULL. */
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options);

kern_return_t IOObjectRelease(io_object_t object);

#ifdef __cplusplus
}
#endif

#endif
