package com.kelvra.voskar;

import com.kelvra.natives.NativeLoader;

/** Byte sizes of the native types of the host, from the voskar library. */
public final class Platform {
    static {
        NativeLoader.load("voskar");
    }

    private Platform() {}

    /**
     * Returns the byte size for a type code of 0 to 3.
     *
     * @throws IllegalArgumentException for any other code
     */
    public static native int sizeof(int type);
}
