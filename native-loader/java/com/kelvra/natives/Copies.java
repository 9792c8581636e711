package com.kelvra.natives;

import java.io.IOException;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * The copies of one library's bytes in its folder, named for their hash: a JVM gives a library
 * file to one class loader only, so each class loader that loads the library takes the first
 * copy no other holds. A copy is checked against the jar's bytes before every load, and a file
 * that differs is replaced.
 */
final class Copies {
    /** How many copies of one library a folder holds, for that many class loaders at once. */
    static final int COPIES = 8;
    /** After each, every copy is tried again. */
    private static final long[] COLLECTION_WAITS_MS = {10, 40, 160, 640};
    /** The JVM's words when a library file is another class loader's. */
    private static final String HELD_ELSEWHERE = "in another classloader";

    private Copies() {}

    /**
     * Loads the first copy of the jar's bytes that no other class loader in this JVM holds, and
     * returns it. When every copy is held, a collection may free those of class loaders that
     * are gone.
     */
    static Path load(String platform, String file, byte[] bytes, String digest) {
        Path root = CacheFolder.root(platform, file);
        boolean given = CacheFolder.given();
        Path base;
        try {
            base = CacheFolder.base(root, given);
        } catch (IOException e) {
            throw cannotExtract(file, root, e);
        }
        // The hash alone names the bytes, whatever their platform.
        Path folder = base.resolve(digest);
        HeldFile wait = null;
        for (int round = 0; round <= COLLECTION_WAITS_MS.length; round++) {
            if (round > 0) {
                awaitCollection(COLLECTION_WAITS_MS[round - 1]);
            }
            for (int copy = 0; copy < COPIES; copy++) {
                Path copyFolder = copy == 0 ? folder : folder.resolve(Integer.toString(copy));
                Path target = copyFolder.resolve(file);
                for (;;) {
                    Attempt failed = loadCopy(platform, file, bytes, copyFolder, target, given, wait);
                    if (failed == null) {
                        return target;
                    }
                    wait = failed.wait;
                    if (failed.why == null) {
                        break;
                    }
                    wait = HeldFile.of(wait);
                    wait.loaded(failed.why);
                    if (!wait.pause("load " + target + ": " + failed.why)) {
                        throw wait.failure("load", target, failed.why, failed.error);
                    }
                }
            }
        }
        throw Failures.failure("cannot load " + file + ": other class loaders in this JVM hold all "
                + COPIES + " copies of it in " + folder + ". " + Failures.ONE_LOADER
                + ", or close the class loaders that are done with it", null);
    }

    /** How a try of {@link #loadCopy} that loaded nothing ended, and the load's wait after it. */
    private static final class Attempt {
        /** Why another program may stand in the way; null where another class loader holds the copy. */
        final String why;
        final UnsatisfiedLinkError error;
        final HeldFile wait;

        Attempt(String why, UnsatisfiedLinkError error, HeldFile wait) {
            this.why = why;
            this.error = error;
            this.wait = wait;
        }
    }

    /**
     * One try of a copy: puts it in place where it does not hold the jar's bytes, and loads it;
     * null where it loaded. Throws where the system refuses a copy that is whole and readable.
     */
    private static Attempt loadCopy(String platform, String file, byte[] bytes, Path copyFolder,
            Path target, boolean given, HeldFile wait) {
        wait = extract(platform, file, bytes, copyFolder, target, given, wait);
        try {
            System.load(target.toString());
            return null;
        } catch (UnsatisfiedLinkError e) {
            if (heldElsewhere(e)) {
                if (Trace.on) {
                    Trace.line("copy " + target + ": another class loader holds it");
                }
                return new Attempt(null, e, wait);
            }
            // Checked or written a moment ago: only another program can have removed, changed or
            // locked it since; otherwise the system refuses it.
            String why = HeldFile.otherProgram(target, bytes);
            if (why == null) {
                String words = Failures.systemWords(e, target.toString());
                throw Failures.failure("cannot load " + target + ": " + words + ". "
                        + Failures.loadHint(platform, words, target.toFile()), e);
            }
            return new Attempt(why, e, wait);
        } catch (RuntimeException e) {
            throw Failures.denied(e);
        }
    }

    /** Where the first copy of {@code file} with the digest is, or would be. */
    static Path first(String platform, String file, String digest) {
        return CacheFolder.whereBase(CacheFolder.root(platform, file), CacheFolder.given())
                .resolve(digest).resolve(file);
    }

    /** Whether the JVM refused a library file because another class loader holds it. */
    static boolean heldElsewhere(UnsatisfiedLinkError e) {
        String message = e.getMessage();
        return message != null && message.contains(HELD_ELSEWHERE);
    }

    /**
     * Makes the copy's file hold exactly {@code bytes}, in the folder named for their hash: the
     * first copy in the folder itself, the others in its subfolders. A file that differs is
     * replaced through a fresh file and an atomic rename ({@link Placement}), so a JVM never
     * loads a half-written or foreign file, and JVMs starting together all find a whole one. A
     * file that cannot be read is waited for, within the load's wait, which it returns: on
     * Windows, and wherever the load already waits for another program.
     */
    private static HeldFile extract(String platform, String file, byte[] bytes, Path copyFolder,
            Path target, boolean given, HeldFile wait) {
        boolean windows = Platforms.windows(platform);
        try {
            // Every round of copies begins at copy 0, which checks the folder of them all.
            CacheFolder.privateFolder(copyFolder, given);
            for (;;) {
                boolean holds;
                try {
                    holds = Bytes.holds(target, bytes);
                } catch (IOException e) {
                    // There, but it cannot be read: on Windows a scanner may hold it, and
                    // anywhere another program may, that has already stood in this load's way.
                    if (!windows && wait == null) {
                        throw e;
                    }
                    wait = HeldFile.of(wait);
                    if (!wait.pause("read " + target + ": " + Failures.reason(e))) {
                        throw wait.failure("read", target, HeldFile.LOCKED, e);
                    }
                    continue;
                }
                if (holds) {
                    CacheFolder.ownedFile(target, given);
                    if (Trace.on) {
                        Trace.line("copy " + target + ": holds the jar's bytes");
                    }
                    return wait;
                }
                break;
            }
            boolean there = Trace.on && target.toFile().exists();
            wait = Placement.place(target, bytes, windows, wait);
            if (Trace.on) {
                Trace.line("copy " + target
                        + (there ? ": differed from the jar's bytes, written afresh" : ": written"));
            }
            return wait;
        } catch (IOException e) {
            throw cannotExtract(file, copyFolder, e);
        }
    }

    private static UnsatisfiedLinkError cannotExtract(String file, Path folder, IOException e) {
        return Failures.failure("cannot extract " + file + " into " + folder + ": "
                + Failures.reason(e) + ". " + Failures.WHAT_TO_DO, e);
    }

    /**
     * Lets the JVM unload the libraries of class loaders that nothing uses any more. Parked
     * rather than slept, as a wait for another program is: an interrupt ends the wait and stays
     * set.
     */
    private static void awaitCollection(long millis) {
        System.gc();
        LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(millis));
    }
}
