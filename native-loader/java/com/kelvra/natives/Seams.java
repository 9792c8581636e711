package com.kelvra.natives;

/**
 * The seams that tests use to stand in for another system, another program or the clock. In a
 * release nothing sets them, and each keeps the value it starts with. Two more, which a load that
 * finds its copy in place reads, stay in the class that reads them (docs/loading.md, on time):
 * {@link CacheFolder#procSelf}, Linux's folder of the process's own (tests name a missing one,
 * as on macOS), and {@link CacheFolder#ownerView}, the owner view's rules (tests take them on
 * POSIX systems). A test stands in for another program between a copy's check and its load
 * through the trace's stream ({@link Trace#to}), which gets each copy's line first.
 */
final class Seams {
    /** False where a test counts a wait's pauses on the clock without taking them. */
    static volatile boolean parks = true;
    /** The pauses counted, not taken, which the wait's clock adds. */
    static volatile long skippedNanos;
    /** How long a wait lasts: a test of the clock itself takes a shorter one. */
    static volatile long boundMs = HeldFile.BOUND_MS;

    private Seams() {}
}
