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
    /** The stream of the self-check; null for standard error as it is at each line. */
    private static volatile PrintStream out;

    private Trace() {}

    /** Traces from now on, to the stream, or with null to standard error as it is at each line. */
    static void to(PrintStream stream) {
        out = stream;
        on = true;
    }

    static void line(String step) {
        if (on) {
            PrintStream stream = out;
            (stream != null ? stream : System.err).println(PREFIX + step);
        }
    }
}
