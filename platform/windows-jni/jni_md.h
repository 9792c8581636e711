/* Machine-dependent JNI types for 32-bit Windows, from the JNI definitions:
 * the Linux JDK ships only its own. JNICALL entries pop their own arguments. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif
