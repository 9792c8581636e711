/*
 * Builds a JNI function table that traps by default and forwards five functions to the real
 * environment, counting local references on the way. Code under test receives the shim's env
 * pointer; each forwarder recovers its CountingEnv from that pointer, and track and deleteLocalRef
 * keep the counts and the live set in step.
 */
#include "counting_env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "jni_function_names.h"

namespace {

using Slot = void (*)();
// Treats the table as an array of pointer-sized slots, reserved ones included.
constexpr size_t kSlots = sizeof(JNINativeInterface_) / sizeof(Slot);
static_assert(sizeof(kJniFunctionNames) / sizeof(kJniFunctionNames[0]) == kSlots,
              "jni_function_names.h must name every slot of this jni.h's function table");

// Stands in every slot the counting env does not forward. It never reads its arguments,
// so one signature serves every slot.
template <size_t Index> [[noreturn]] void unhandled() {
    std::fprintf(stderr,
                 "counting JNIEnv: the code under test called %s, which it does not handle\n",
                 kJniFunctionNames[Index]);
    std::abort();
}

template <size_t... Index> void fillWithTraps(Slot *slots, std::index_sequence<Index...>) {
    ((slots[Index] = &unhandled<Index>), ...);
}

} // namespace

CountingEnv::CountingEnv(JNIEnv *real) : real_(real) {
    // Traps go in first and the forwarders overwrite their own slots afterwards; the reverse order
    // would wipe the forwarders out.
    Slot slots[kSlots];
    fillWithTraps(slots, std::make_index_sequence<kSlots>());
    std::memcpy(&table_, static_cast<const void *>(slots), sizeof table_);
    table_.FindClass = &findClass;
    table_.ThrowNew = &throwNew;
    table_.ExceptionClear = &exceptionClear;
    table_.DeleteLocalRef = &deleteLocalRef;
    table_.NewStringUTF = &newStringUTF;
    shim_.env.functions = &table_;
    shim_.owner = this;
}

CountingEnv::~CountingEnv() {
    for (jobject ref : live_) {
        real_->DeleteLocalRef(ref);
    }
}

CountingEnv &CountingEnv::of(JNIEnv *env) {
    // The env is the first member of the standard-layout Shim, so both share one address; an env
    // not made by this class must not be passed.
    return *reinterpret_cast<Shim *>(env)->owner;
}

template <typename Ref> Ref CountingEnv::track(Ref ref) {
    // A null result, as from a failed FindClass, created no reference and is not counted.
    if (ref != nullptr) {
        ++created_;
        live_.insert(ref);
    }
    return ref;
}

jclass JNICALL CountingEnv::findClass(JNIEnv *env, const char *name) {
    CountingEnv &self = of(env);
    return self.track(self.real_->FindClass(name));
}

jint JNICALL CountingEnv::throwNew(JNIEnv *env, jclass cls, const char *msg) {
    return of(env).real_->ThrowNew(cls, msg);
}

void JNICALL CountingEnv::exceptionClear(JNIEnv *env) {
    of(env).real_->ExceptionClear();
}

void JNICALL CountingEnv::deleteLocalRef(JNIEnv *env, jobject ref) {
    CountingEnv &self = of(env);
    // Deleting null is forwarded but not counted. A reference that was not created here still
    // raises the deleted count, though the live set stays unchanged.
    if (ref != nullptr) {
        ++self.deleted_;
        self.live_.erase(ref);
    }
    self.real_->DeleteLocalRef(ref);
}

jstring JNICALL CountingEnv::newStringUTF(JNIEnv *env, const char *utf) {
    CountingEnv &self = of(env);
    return self.track(self.real_->NewStringUTF(utf));
}
