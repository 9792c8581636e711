package com.kelvra.natives;

import java.io.IOException;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * Waiting out another program that holds a file the loader has just written or checked. On
 * Windows an antivirus opens each new DLL to scan it, and may remove it; meanwhile opening it,
 * renaming over it or loading it fails, with words in the user's own language. So what is tried
 * again is told by the step that failed and by the file itself, never by the words: opening a
 * fresh file this JVM has just made, renaming over a file in place (Windows), and a load of a
 * file that is then gone, changed or cannot be read. A write that fails, a full disk, missing
 * rights, or a load of a file that is whole and readable fails at once.
 */
final class HeldFile {
    /** The pause before each try again: two seconds in all. */
    static final long[] PAUSES_MS = {10, 20, 40, 80, 160, 250, 400, 500, 540};
    /** The pauses taken in this JVM, in milliseconds, each added as it begins. */
    static volatile long paused;
    static final String GONE = "it was removed or changed";
    static final String LOCKED = "it cannot be opened to read";
    /** False where a test counts the pauses without taking them. */
    static volatile boolean parks = true;

    private HeldFile() {}

    /** Whether another try may follow the one numbered {@code tried} (from 0). */
    static boolean mayTryAgain(int tried) {
        return tried < PAUSES_MS.length;
    }

    /** The pause after the try numbered {@code tried}. */
    static void pause(int tried, String what) {
        long millis = PAUSES_MS[tried];
        if (Trace.on) {
            Trace.line("waiting " + millis + " ms for another program: " + what);
        }
        paused += millis;
        if (parks) {
            // Parked rather than slept: an interrupt ends the wait, and stays set.
            LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(millis));
        }
    }

    /**
     * Why a file that the system refused to load may be another program's doing, where it may:
     * {@link #GONE} when it was removed or its bytes are no longer the jar's, {@link #LOCKED}
     * when it cannot be opened to read; null where it is whole and readable, so that the refusal
     * is the system's own answer.
     */
    static String otherProgram(Path file, byte[] bytes) {
        try {
            return Bytes.holds(file, bytes) ? null : GONE;
        } catch (IOException e) {
            return LOCKED;
        }
    }

    /** The total of the pauses, for the message. */
    static long bound() {
        long total = 0;
        for (long pause : PAUSES_MS) {
            total += pause;
        }
        return total;
    }
}
