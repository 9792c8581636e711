package com.kelvra.tessaron.resolution;

/** Test-only natives: control the fake Windows display and read what the DLL asked of it. */
final class DisplayProbe {
    static {
        System.loadLibrary("pixaronprobe");
    }

    /** The size of the ANSI mode record, DEVMODEA. */
    static final int MODE_RECORD_SIZE = 156;

    private DisplayProbe() {}

    /** Sets the display, and the mode saved in the registry, to width by height; clears the calls. */
    static native void reset(int width, int height);

    /** {width, height} of the display now. */
    static native int[] mode();

    /** {width, height} saved in the registry, which only CDS_UPDATEREGISTRY changes. */
    static native int[] registryMode();

    /**
     * What the DLL asked of the platform since the last reset: {user32 loads, lookups of
     * EnumDisplaySettingsA, queries, changes, user32 handles freed, handles still held,
     * misuses, the flags of the last change}.
     */
    static native long[] calls();

    /** The mode record as the query received it, before the query filled it. */
    static native byte[] recordAtQuery();

    /** The mode record as the last change received it. */
    static native byte[] recordAtChange();

    /** Sends what the process writes to standard output into a file until {@link #endCapture}. */
    static native void beginCapture();

    /** What the process wrote to standard output since {@link #beginCapture}, byte for byte. */
    static native byte[] endCapture();
}
