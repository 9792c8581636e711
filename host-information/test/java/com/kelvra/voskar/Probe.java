package com.kelvra.voskar;

/** Test-only natives: drive the library's routines from a native frame, and control the fake platform. */
final class Probe {
    static {
        System.loadLibrary("voskarprobe");
    }

    /** The message of the exception raised before a call. */
    static final String EARLIER = "raised before the call";

    private Probe() {}

    /**
     * Raises IllegalStateException(EARLIER), then calls sizeof(code) in the same native frame.
     * Stores its result in result[0] and returns the exception pending afterwards, cleared.
     */
    static native Throwable sizeofAfterPending(int code, int[] result);

    /**
     * Calls throwByName, after raising IllegalStateException(EARLIER) when pendingFirst is set,
     * and returns the exception pending afterwards, cleared.
     */
    static native Throwable throwByName(String className, String message, boolean pendingFirst);

    /**
     * Runs one routine of the library on a counting JNIEnv and clears what it left pending.
     * Returns {local references created, deleted, alive afterwards besides the routine's
     * result, 1 when the result is one of those alive}. Routines: "throwByName" (a class that
     * exists), "throwByName, missing class", "sizeof" (of code), "getQuimbar", and "a leak"
     * (a control that keeps one class reference).
     */
    static native long[] localReferences(String routine, int code);

    /** Makes a JNI call while an exception is pending, a misuse that checked JNI reports. */
    static native void callWithExceptionPending();

    /** Calls CopySerialNumber with a null address; true when that reached the platform at all. */
    static native boolean copySerialNumberToNullTouchesPlatform();

    /** Does nothing: the cost of a JNI call, for benchmarks. */
    static native int nothing(int value);

    /** Sets the fake registry: whether the platform expert device and its serial number exist. */
    static native void setRegistry(boolean device, boolean property, String serial);

    /** Platform objects handed out by the fake and not yet released. */
    static native long liveObjects();

    /** Calls the real platform would not accept. */
    static native long misuses();

    /** Flushes the C library's standard output. */
    static native void flushStdout();
}
