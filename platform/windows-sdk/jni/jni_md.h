/* Machine-dependent JNI types for Windows, from the JNI definitions: the Linux JDK
 * ships only its own. On 32-bit x86 JNICALL entries pop their own arguments; x64 and
 * ARM64 have a single calling convention. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#if defined(__i386__)
#define JNICALL __stdcall
#else
#define JNICALL
#endif

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif
