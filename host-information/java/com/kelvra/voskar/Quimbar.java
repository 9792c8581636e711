package com.kelvra.voskar;

import com.kelvra.natives.NativeLoader;

/** The machine's hardware serial number, from the voskar library. */
public final class Quimbar {
    static {
        NativeLoader.load("voskar");
    }

    private Quimbar() {}

    /**
     * Reads the platform serial number afresh, and prints "Serial=" with it on standard output.
     *
     * @return the serial number, or an empty string when none can be read
     */
    public static native String getQuimbar();
}
