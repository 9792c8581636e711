package com.kelvra.natives;

import java.io.IOException;
import java.nio.file.Path;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * One load's wait for another program that holds a file the loader has just written, renamed or
 * checked. On Windows an antivirus opens each new DLL to scan it, and may remove it; meanwhile
 * opening it, renaming over it, reading it or loading it fails, with words in the user's own
 * language. So what is tried again is told by the step that failed and by the file itself, never
 * by the words: opening or reading a file this JVM has just made, renaming over a file in place
 * (Windows), and a load of a file that is then gone, changed or cannot be read. A write that
 * fails, a full disk, missing rights, or a load of a file that is whole and readable fails at
 * once. Every step of one load waits within one deadline, {@link #BOUND_MS} from its first
 * pause, measured on the clock. An interrupt of the thread ends the wait, and stays set.
 */
final class HeldFile {
    /** How long one load waits for another program, in all. */
    static final long BOUND_MS = 2000;
    /** The pause before each try again, the last one repeated, each cut at the deadline. */
    static final long[] PAUSES_MS = {10, 20, 40, 80, 160, 250, 400, 500};
    static final String GONE = "it was removed or changed";
    static final String LOCKED = "it cannot be opened to read";

    private final long start = now();
    private int pauses;
    /** The loads that found the copy gone or changed, and the loads tried in all. */
    private int removed;
    private int loads;
    private boolean interrupted;

    private HeldFile() {}

    /** The wait of a load: the one it has begun, or a new one from now. */
    static HeldFile of(HeldFile begun) {
        return begun != null ? begun : new HeldFile();
    }

    /**
     * Pauses before the next try, to at most the deadline, and returns true; returns false,
     * having waited no more, where the deadline has passed or the thread is interrupted.
     */
    boolean pause(String what) {
        long left = Seams.boundMs - waitedMs();
        if (left <= 0 || Thread.currentThread().isInterrupted()) {
            interrupted = Thread.currentThread().isInterrupted();
            return false;
        }
        long millis = Math.min(PAUSES_MS[Math.min(pauses, PAUSES_MS.length - 1)], left);
        pauses++;
        if (Trace.on) {
            Trace.line("waiting " + millis + " ms for another program: " + what);
        }
        long until = now() + TimeUnit.MILLISECONDS.toNanos(millis);
        if (!Seams.parks) {
            Seams.skippedNanos += until - now();
            return true;
        }
        // Parked rather than slept (docs/loading.md, on time); a park may return early, so it
        // parks again till the pause is over.
        for (long rest = until - now(); rest > 0; rest = until - now()) {
            if (Thread.currentThread().isInterrupted()) {
                interrupted = true;
                return false;
            }
            LockSupport.parkNanos(rest);
        }
        return true;
    }

    /** Counts a load of the copy, and whether it found the copy gone or changed since it was checked. */
    void loaded(String why) {
        loads++;
        if (GONE.equals(why)) {
            removed++;
        }
    }

    /** The milliseconds waited since the first pause (or, where a test takes none, counted). */
    long waitedMs() {
        return TimeUnit.NANOSECONDS.toMillis(now() - start);
    }

    private static long now() {
        return System.nanoTime() + Seams.skippedNanos;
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

    /**
     * The failure of a step that another program stood in the way of until the wait ended: by
     * its deadline, or by an interrupt. A copy that was gone each time it was loaded is named as
     * an antivirus's quarantine, which no wait outlasts.
     */
    UnsatisfiedLinkError failure(String step, Path file, String why, Throwable cause) {
        String waited = String.format(Locale.ROOT, "%d ms", waitedMs());
        if (interrupted) {
            return Failures.failure("cannot " + step + " " + file + ": " + why + ", and the wait"
                    + " for another program was interrupted after " + waited + " (the thread's"
                    + " interrupt is kept set)", cause);
        }
        if (loads > 1 && removed == loads) {
            return Failures.quarantined(file, loads, waited, cause);
        }
        return Failures.held(step, file, why, waited, cause);
    }
}
