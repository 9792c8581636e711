package com.kelvra.tessaron.resolution;

/**
 * Test-only natives of the test loader that maps the shipped DLL, which registers them when
 * it loads: what it did for the DLL's load configuration.
 */
final class ImageProbe {
    static {
        // Loads the test loader, which maps the DLL and registers these natives.
        try {
            Class.forName(Pixaron.class.getName(), true, ImageProbe.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    private ImageProbe() {}

    /** The stack cookie: {the value the file holds, the value now}. */
    static native long[] cookie();

    /** The targets of the indirect calls that the guard's checks let pass since the last call. */
    static native String[] takeGuardPassed();
}
