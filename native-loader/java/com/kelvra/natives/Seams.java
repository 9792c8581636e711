package com.kelvra.natives;

import java.io.File;
import java.nio.file.Path;

/**
 * The seams that tests use to stand in for another program or another system, in one place.
 * In a release nothing sets them, and each keeps the value it starts with.
 */
final class Seams {
    /** Linux's folder of the process's own; tests name a missing one, as on macOS. */
    static volatile String procSelf = "/proc/self";
    /**
     * Whether folders are checked through the owner view alone, as on Windows, whose file
     * systems have no POSIX owners and modes; tests take this branch on POSIX systems.
     */
    static volatile boolean ownerView = File.separatorChar == '\\';
    /** False where a test counts a wait's pauses on the clock without taking them. */
    static volatile boolean parks = true;
    /** The pauses counted, not taken, which the wait's clock adds. */
    static volatile long skippedNanos;
    /** Run on each copy between its check and its load, as another program may act then. */
    static volatile BeforeLoad beforeLoad;

    /** What happens to a copy between its check and its load. */
    interface BeforeLoad {
        void run(Path copy);
    }

    private Seams() {}
}
