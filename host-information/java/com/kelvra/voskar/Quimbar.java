package com.kelvra.voskar;

import com.kelvra.natives.NativeLoader;

/** The machine's hardware serial number, from the voskar library. */
public final class Quimbar {
    static {
        NativeLoader.load("voskar");
    }

    private Quimbar() {}

    /** Returns the platform serial number, or an empty string when none can be read. */
    public static native String getQuimbar();
}
