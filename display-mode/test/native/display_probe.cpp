/*
 * Gives Java tests a handle on the fake Windows display and on the process's standard output. A
 * test resets the fake to a starting size, runs the code under test, then reads back the modes,
 * the call counts and the raw records the fake kept. Separately, beginCapture points descriptor 1
 * at a temporary file and endCapture restores it and returns the bytes written in between. The two
 * share file-level state without a lock, so they must be called in strict alternation, and a
 * breach or a failed system call aborts the process.
 */
#include <fake_windows.h>

#include <jni.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "com_kelvra_tessaron_resolution_DisplayProbe.h"

namespace {

// Standard output while it is captured: where it went before, and the file it goes to.
int savedStdout = -1;
// Non-null exactly while a capture is running, so it doubles as the flag both capture functions
// check.
std::FILE *capture = nullptr;

// Reports on standard error because standard output may be redirected at this point.
[[noreturn]] void captureFailed(const char *what) {
    std::fprintf(stderr, "display probe: %s\n", what);
    std::abort();
}

jbyteArray bytes(JNIEnv *env, const std::vector<unsigned char> &data) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(data.size()));
    // A failed allocation has left an OutOfMemoryError pending, so the null goes straight back to
    // Java.
    if (array != nullptr) {
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(data.size()),
                                reinterpret_cast<const jbyte *>(data.data()));
    }
    return array;
}

jintArray ints(JNIEnv *env, fake_windows::Mode mode) {
    // Width comes first, then height; the casts keep the bits, so 4294967295 reads as -1 in Java.
    const jint values[] = {static_cast<jint>(mode.width), static_cast<jint>(mode.height)};
    jintArray array = env->NewIntArray(2);
    if (array != nullptr) {
        env->SetIntArrayRegion(array, 0, 2, values);
    }
    return array;
}

} // namespace

JNIEXPORT void JNICALL Java_com_kelvra_tessaron_resolution_DisplayProbe_reset(JNIEnv *, jclass,
                                                                              jint width,
                                                                              jint height) {
    fake_windows::reset({static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
}

JNIEXPORT jintArray JNICALL Java_com_kelvra_tessaron_resolution_DisplayProbe_mode(JNIEnv *env,
                                                                                  jclass) {
    return ints(env, fake_windows::currentMode());
}

JNIEXPORT jintArray JNICALL
Java_com_kelvra_tessaron_resolution_DisplayProbe_registryMode(JNIEnv *env, jclass) {
    return ints(env, fake_windows::registryMode());
}

JNIEXPORT jlongArray JNICALL Java_com_kelvra_tessaron_resolution_DisplayProbe_calls(JNIEnv *env,
                                                                                    jclass) {
    const fake_windows::Calls calls = fake_windows::calls();
    // Java tells these values apart by position alone, so a change of order here must be matched
    // by the reader.
    const jlong values[] = {calls.loads, calls.lookups,     calls.queries, calls.changes,
                            calls.frees, calls.liveHandles, calls.misuses, calls.lastFlags};
    const auto count = static_cast<jsize>(sizeof values / sizeof values[0]);
    jlongArray array = env->NewLongArray(count);
    if (array != nullptr) {
        env->SetLongArrayRegion(array, 0, count, values);
    }
    return array;
}

JNIEXPORT jbyteArray JNICALL
Java_com_kelvra_tessaron_resolution_DisplayProbe_recordAtQuery(JNIEnv *env, jclass) {
    return bytes(env, fake_windows::calls().recordAtQuery);
}

JNIEXPORT jbyteArray JNICALL
Java_com_kelvra_tessaron_resolution_DisplayProbe_recordAtChange(JNIEnv *env, jclass) {
    return bytes(env, fake_windows::calls().recordAtChange);
}

JNIEXPORT void JNICALL Java_com_kelvra_tessaron_resolution_DisplayProbe_beginCapture(JNIEnv *,
                                                                                     jclass) {
    if (capture != nullptr) {
        captureFailed("standard output is captured already");
    }
    // Text buffered before the capture must leave through the old descriptor, or it would turn up
    // in the captured bytes.
    std::fflush(stdout);
    savedStdout = dup(STDOUT_FILENO);
    capture = std::tmpfile();
    if (savedStdout < 0 || capture == nullptr || dup2(fileno(capture), STDOUT_FILENO) < 0) {
        captureFailed("cannot capture standard output");
    }
}

JNIEXPORT jbyteArray JNICALL
Java_com_kelvra_tessaron_resolution_DisplayProbe_endCapture(JNIEnv *env, jclass) {
    if (capture == nullptr) {
        captureFailed("standard output is not captured");
    }
    // Pushes buffered text into the file while descriptor 1 still points there; after the switch
    // it would go to the restored output.
    std::fflush(stdout);
    if (dup2(savedStdout, STDOUT_FILENO) < 0) {
        captureFailed("cannot restore standard output");
    }
    close(savedStdout);
    savedStdout = -1;
    std::vector<unsigned char> written;
    // The duplicated descriptor shares its file offset with this stream, so after the writes it
    // stands at the end and must be rewound.
    if (std::fseek(capture, 0, SEEK_SET) != 0) {
        captureFailed("cannot read back standard output");
    }
    // The int keeps a byte of 0xFF, read as 255, distinct from EOF.
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) {
        written.push_back(static_cast<unsigned char>(c));
    }
    std::fclose(capture);
    // Allows the next beginCapture; closing the stream has already removed the temporary file.
    capture = nullptr;
    return bytes(env, written);
}
