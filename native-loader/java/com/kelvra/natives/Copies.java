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
        for (int round = 0; round <= COLLECTION_WAITS_MS.length; round++) {
            if (round > 0) {
                awaitCollection(COLLECTION_WAITS_MS[round - 1]);
            }
            for (int copy = 0; copy < COPIES; copy++) {
                Path extracted = extract(platform, file, bytes, folder, copy, given);
                for (int tried = 0;; tried++) {
                    try {
                        System.load(extracted.toString());
                        return extracted;
                    } catch (UnsatisfiedLinkError e) {
                        if (heldElsewhere(e)) {
                            if (Trace.on) {
                                Trace.line("copy " + extracted + ": another class loader holds it");
                            }
                            break;
                        }
                        // Checked or written a moment ago: only another program can have
                        // removed, changed or locked it since; otherwise the system refuses it.
                        String why = HeldFile.otherProgram(extracted, bytes);
                        if (why == null) {
                            throw Failures.failure("cannot load " + extracted + ": "
                                    + systemWords(e, extracted) + ". " + Failures.loadHint(platform),
                                    e);
                        }
                        if (!HeldFile.mayTryAgain(tried)) {
                            throw Failures.held("load", extracted, why, HeldFile.bound(), e);
                        }
                        HeldFile.pause(tried, "load " + extracted + ": " + why);
                        if (why.equals(HeldFile.GONE)) {
                            extracted = extract(platform, file, bytes, folder, copy, given);
                        }
                    } catch (RuntimeException e) {
                        throw Failures.denied(e);
                    }
                }
            }
        }
        throw Failures.failure("cannot load " + file + ": other class loaders in this JVM hold all "
                + COPIES + " copies of it in " + folder + ". " + Failures.ONE_LOADER
                + ", or close the class loaders that are done with it", null);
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
     * Returns the file of copy {@code copy} that holds exactly {@code bytes}, in the folder named
     * for their hash: the first copy in the folder itself, the others in its subfolders. A file
     * that differs is replaced through a fresh file and an atomic rename, so a JVM never loads a
     * half-written or foreign file, and JVMs starting together all find a whole one.
     */
    private static Path extract(String platform, String file, byte[] bytes, Path folder,
            int copy, boolean given) {
        Path copyFolder = copy == 0 ? folder : folder.resolve(Integer.toString(copy));
        Path target = copyFolder.resolve(file);
        try {
            // Every round of copies begins at copy 0, which checks the folder of them all.
            CacheFolder.privateFolder(copyFolder, given);
            if (Bytes.holds(target, bytes)) {
                CacheFolder.ownedFile(target, given);
                if (Trace.on) {
                    Trace.line("copy " + target + ": holds the jar's bytes, reused");
                }
                return target;
            }
            boolean there = Trace.on && target.toFile().exists();
            Placement.place(target, bytes, Platforms.windows(platform));
            if (Trace.on) {
                Trace.line("copy " + target
                        + (there ? ": differed from the jar's bytes, written afresh" : ": written"));
            }
            return target;
        } catch (IOException e) {
            throw cannotExtract(file, copyFolder, e);
        }
    }

    private static UnsatisfiedLinkError cannotExtract(String file, Path folder, IOException e) {
        return Failures.failure("cannot extract " + file + " into " + folder + ": "
                + Failures.reason(e) + ". " + Failures.WHAT_TO_DO, e);
    }

    /** The system's reason for a failed load, without the file's name, which it repeats. */
    private static String systemWords(UnsatisfiedLinkError e, Path file) {
        String words = String.valueOf(e.getMessage());
        String named = file + ": ";
        while (words.startsWith(named)) {
            words = words.substring(named.length());
        }
        return words;
    }

    /**
     * Lets the JVM unload the libraries of class loaders that nothing uses any more. Parked
     * rather than slept: an interrupt ends the wait and stays set, and with no
     * InterruptedException to catch, no load has to load that class to verify this one.
     */
    private static void awaitCollection(long millis) {
        System.gc();
        LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(millis));
    }
}
