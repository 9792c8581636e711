package com.kelvra.natives;

import java.io.PrintStream;

/**
 * The trace a user can send when a load fails: with {@value #PROPERTY}{@code =true}, each step
 * of each load is a line on standard error, under {@value #PREFIX}. The self-check prints the
 * same lines on its own output. Off, nothing is built: every step asks {@link #on} first.
 */
final class Trace {
    static final String PROPERTY = "kelvra.native.debug";
    static final String PREFIX = "kelvra-native: ";
    static volatile boolean on = Boolean.getBoolean(PROPERTY);
    private static volatile PrintStream out = System.err;

    private Trace() {}

    /** Traces from now on, to the stream. */
    static void to(PrintStream stream) {
        out = stream;
        on = true;
    }

    static void line(String step) {
        if (on) {
            out.println(PREFIX + step);
        }
    }
}
