/* The C library declarations the cross build needs: this machine's glibc
 * headers describe Linux, not macOS. */
#ifndef STDIO_H
#define STDIO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __sFILE FILE;

int printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int snprintf(char *str, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
