/* Machine-dependent JNI types for 32-bit and 64-bit Windows, from the JNI
 * definitions: the Linux JDK ships only its own. On 32-bit Windows JNICALL
 * entries pop their own arguments; x64 has a single calling convention. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif
