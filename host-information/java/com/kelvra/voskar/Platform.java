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
     * @param type the type code; which native type each stands for is the caller's convention
     * @return 8, 8, 4 and 8 for the codes 0, 1, 2 and 3
     * @throws IllegalArgumentException for any other code, "Invalid sizeof type " and the code
     */
    public static native int sizeof(int type);
}
