package com.kelvra.tessaron.resolution;

import com.kelvra.natives.NativeLoader;

/** Switches the default display's resolution, through the pixaron library (32-bit Windows). */
public final class Pixaron {
    static {
        NativeLoader.load("pixaron");
    }

    private Pixaron() {}

    /**
     * Asks the default display for the given size in pixels. The old resolution and the
     * platform's result code go to standard output; nothing is reported to Java.
     *
     * @param width the width in pixels, passed to the platform as it is
     * @param height the height in pixels, passed to the platform as it is
     */
    public static native void changePixaron(int width, int height);
}
