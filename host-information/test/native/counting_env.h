// A JNIEnv that stands between code under test and the real one, for one call on
// one thread. It forwards the JNI functions the libraries use and records every
// local reference created and deleted through it, so a leak shows on any JVM.
// Any other JNI function ends the process, naming the function.
#ifndef COUNTING_ENV_H
#define COUNTING_ENV_H

#include <jni.h>

#include <set>

class CountingEnv {
public:
    explicit CountingEnv(JNIEnv *real);
    // Deletes, through the real env, what the code under test left alive.
    ~CountingEnv();
    CountingEnv(const CountingEnv &) = delete;
    CountingEnv &operator=(const CountingEnv &) = delete;
    CountingEnv(CountingEnv &&) = delete;
    CountingEnv &operator=(CountingEnv &&) = delete;

    // The environment to hand to the code under test.
    JNIEnv *env() {
        return &shim_.env;
    }

    [[nodiscard]] long created() const {
        return created_;
    }
    [[nodiscard]] long deleted() const {
        return deleted_;
    }
    // Local references created through env() and not deleted through it.
    [[nodiscard]] const std::set<jobject> &live() const {
        return live_;
    }

private:
    // Standard layout, so the forwarders find their CountingEnv from the env pointer.
    struct Shim {
        JNIEnv env;
        CountingEnv *owner;
    };

    static CountingEnv &of(JNIEnv *env);
    template <typename Ref> Ref track(Ref ref);

    static jclass JNICALL findClass(JNIEnv *env, const char *name);
    static jint JNICALL throwNew(JNIEnv *env, jclass cls, const char *msg);
    static void JNICALL exceptionClear(JNIEnv *env);
    static void JNICALL deleteLocalRef(JNIEnv *env, jobject ref);
    static jstring JNICALL newStringUTF(JNIEnv *env, const char *utf);

    JNIEnv *real_;
    JNINativeInterface_ table_{};
    Shim shim_{};
    std::set<jobject> live_;
    long created_ = 0;
    long deleted_ = 0;
};

#endif
