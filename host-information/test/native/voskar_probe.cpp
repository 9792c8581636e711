/*
 * Lets Java tests drive the library's routines in situations Java code cannot set up itself, such
 * as an exception already pending or a counted environment. Calls go through voskarEntries, so the
 * same probes work however the library was bound. Exceptions the routines raise are usually taken
 * off the thread and returned as values, or cleared. The remaining natives set up the fake macOS
 * registry and read its counters.
 */
#include "counting_env.h"
#include "voskar_entries.h"

#include <fake_macos.h>

#include <cstdio>
#include <string>

#include "com_kelvra_voskar_Probe.h"

namespace {

constexpr char kIllegalStateException[] = "java/lang/IllegalStateException";
constexpr char kIllegalArgumentException[] = "java/lang/IllegalArgumentException";
constexpr char kObject[] = "java/lang/Object";
constexpr char kMissingClass[] = "com/kelvra/NoSuchClass";
constexpr char kEarlier[] = "raised before the call";

// Leaves an IllegalStateException pending, so until it is cleared only the few JNI functions
// allowed in that state may be called.
void raiseEarlier(JNIEnv *env) {
    jclass cls = env->FindClass(kIllegalStateException);
    env->ThrowNew(cls, kEarlier);
    env->DeleteLocalRef(cls);
}

// Takes the pending exception off the thread and returns it.
jthrowable takePending(JNIEnv *env) {
    // The local reference obtained here stays valid after the clear, which is why it is fetched
    // first.
    jthrowable pending = env->ExceptionOccurred();
    env->ExceptionClear();
    return pending;
}

// Copies raw UTF-16 units, so embedded zeros and lone surrogates arrive unchanged.
std::u16string utf16(JNIEnv *env, jstring text) {
    const jsize length = env->GetStringLength(text);
    std::u16string units(static_cast<size_t>(length), u'\0');
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar *>(units.data()));
    return units;
}

} // namespace

JNIEXPORT jthrowable JNICALL Java_com_kelvra_voskar_Probe_sizeofAfterPending(JNIEnv *env, jclass,
                                                                             jint code,
                                                                             jintArray result) {
    raiseEarlier(env);
    const jint size = voskarEntries(env).sizeOf(env, nullptr, code);
    // Must come before SetIntArrayRegion, which may not run with an exception pending. For a valid
    // code the routine leaves the earlier exception in place, so that one is returned; for an
    // invalid code it is the replacement.
    jthrowable pending = takePending(env);
    env->SetIntArrayRegion(result, 0, 1, &size);
    return pending;
}

JNIEXPORT jthrowable JNICALL Java_com_kelvra_voskar_Probe_throwByName(JNIEnv *env, jclass,
                                                                      jstring className,
                                                                      jstring message,
                                                                      jboolean pendingFirst) {
    // Both strings are fetched before raiseEarlier, because GetStringUTFChars is not allowed once
    // an exception is pending.
    const char *name = env->GetStringUTFChars(className, nullptr);
    const char *msg = env->GetStringUTFChars(message, nullptr);
    if (pendingFirst) {
        raiseEarlier(env);
    }
    voskarEntries(env).throwByName(env, name, msg);
    jthrowable pending = takePending(env);
    env->ReleaseStringUTFChars(message, msg);
    env->ReleaseStringUTFChars(className, name);
    return pending;
}

JNIEXPORT jlongArray JNICALL Java_com_kelvra_voskar_Probe_localReferences(JNIEnv *env, jclass,
                                                                          jstring routine,
                                                                          jint code) {
    const char *chars = env->GetStringUTFChars(routine, nullptr);
    const std::string name(chars);
    env->ReleaseStringUTFChars(routine, chars);

    const VoskarEntries &voskar = voskarEntries(env);
    jlong counts[4];
    {
        // The inner scope ends the counting env before the result array is made, so leftover
        // references are deleted by then and the array itself is not counted.
        CountingEnv counting(env);
        JNIEnv *counted = counting.env();
        jobject result = nullptr;
        if (name == "throwByName") {
            voskar.throwByName(counted, kIllegalArgumentException, "counted");
        } else if (name == "throwByName, missing class") {
            // The lookup yields null here, so no reference is created or deleted.
            voskar.throwByName(counted, kMissingClass, "counted");
        } else if (name == "sizeof") {
            voskar.sizeOf(counted, nullptr, code);
        } else if (name == "getQuimbar") {
            result = voskar.getQuimbar(counted, nullptr);
        } else if (name == "a leak") {
            // Drops the returned reference on purpose, giving a known leak: created 1, deleted 0,
            // one left over.
            counted->FindClass(kObject);
        } else {
            jclass cls = env->FindClass(kIllegalArgumentException);
            env->ThrowNew(cls, ("no routine " + name).c_str());
            env->DeleteLocalRef(cls);
            // Returns with the exception pending; the counting env's destructor still runs, with
            // nothing to delete.
            return nullptr;
        }
        // Uses the real env, and is needed because NewLongArray below may not run with an
        // exception pending.
        env->ExceptionClear();
        const auto &live = counting.live();
        const bool resultLive = live.count(result) != 0;
        counts[0] = counting.created();
        counts[1] = counting.deleted();
        // The returned string is meant to stay alive, so it is reported apart from leaks. A
        // getQuimbar call that returns a string and leaks nothing gives 1, 0, 0, 1; a null result
        // is not in the set and subtracts nothing.
        counts[2] = static_cast<jlong>(live.size()) - (resultLive ? 1 : 0);
        counts[3] = resultLive ? 1 : 0;
    }
    jlongArray array = env->NewLongArray(4);
    if (array != nullptr) {
        env->SetLongArrayRegion(array, 0, 4, counts);
    }
    return array;
}

JNIEXPORT void JNICALL Java_com_kelvra_voskar_Probe_callWithExceptionPending(JNIEnv *env, jclass) {
    raiseEarlier(env);
    // Deliberately breaks the JNI rule against FindClass with an exception pending; the clear that
    // follows keeps the exception from reaching Java.
    jclass cls = env->FindClass(kObject);
    env->ExceptionClear();
    if (cls != nullptr) {
        env->DeleteLocalRef(cls);
    }
}

JNIEXPORT jboolean JNICALL
Java_com_kelvra_voskar_Probe_copySerialNumberToNullTouchesPlatform(JNIEnv *env, jclass) {
    const VoskarEntries &voskar = voskarEntries(env);
    const long before = fake_macos::calls();
    voskar.copySerialNumber(nullptr);
    // Compares the fake's call counter before and after, so a single platform call makes the
    // answer true.
    return fake_macos::calls() != before;
}

JNIEXPORT jint JNICALL Java_com_kelvra_voskar_Probe_nothing(JNIEnv *, jclass, jint value) {
    return value;
}

JNIEXPORT void JNICALL Java_com_kelvra_voskar_Probe_setRegistry(JNIEnv *env, jclass,
                                                                jboolean device, jboolean property,
                                                                jstring serial) {
    // The serial is handed over as UTF-16 units, so tests can include characters outside Latin-1.
    fake_macos::setRegistry({device == JNI_TRUE, property == JNI_TRUE, utf16(env, serial)});
}

JNIEXPORT jlong JNICALL Java_com_kelvra_voskar_Probe_liveObjects(JNIEnv *, jclass) {
    return fake_macos::liveObjects();
}

JNIEXPORT jlong JNICALL Java_com_kelvra_voskar_Probe_misuses(JNIEnv *, jclass) {
    return fake_macos::misuses();
}

JNIEXPORT void JNICALL Java_com_kelvra_voskar_Probe_flushStdout(JNIEnv *, jclass) {
    // Empties the C library's own buffer, which flushing System.out in Java does not touch.
    std::fflush(stdout);
}
