package com.kelvra.natives;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.BasicFileAttributes;

/**
 * How the loader puts a copy in place: a fresh file and an atomic rename. Only a first load, or
 * one that finds a file it must replace, comes here.
 */
final class Placement {
    private static final int ATTEMPTS = 5;
    private static final String PART = ".part";
    /** How much longer a fresh file's name is than its target's: two dots, 24 hex digits, PART. */
    static final int PART_NAME_EXTRA = 2 + 16 + 8 + 5;
    /** How old a fresh file must be, untouched, to be taken for one a dead JVM left. */
    static final long STALE_PART_MS = 60 * 60 * 1000L;

    private Placement() {}

    /**
     * Puts exactly {@code bytes} at {@code target} through a fresh file and an atomic rename, so a
     * JVM never loads a half-written or foreign file, and JVMs starting together all find a
     * whole one. A step that another program may stand in the way of ({@link HeldFile}: on
     * {@code windows}, opening the fresh file, the rename and reading the placed file) is tried
     * again on the same fresh file within the load's {@code wait}; a fresh file that another JVM
     * removed as stale, or a target that another program wrote over, is written afresh at once;
     * any other failure, such as a write to a full disk, is thrown at once. No fresh file is
     * left behind. Returns the load's wait, begun where a step waited.
     */
    static HeldFile place(Path target, byte[] bytes, boolean windows, HeldFile wait)
            throws IOException {
        removeStaleParts(target);
        int raced = 0;
        Fresh fresh = null;
        try {
            for (;;) {
                if (fresh == null) {
                    fresh = new Fresh(freshFile(target));
                }
                int tried = once(fresh, target, bytes, windows);
                if (tried == PLACED) {
                    return wait;
                }
                if (tried == AFRESH) {
                    Files.deleteIfExists(fresh.path);
                    fresh = null;
                    if (++raced == ATTEMPTS) {
                        throw Failures.failure(target + " differs from the jar's copy and cannot be"
                                + " replaced: another program writes it", null);
                    }
                    continue;
                }
                wait = HeldFile.of(wait);
                if (!wait.pause("place " + target + ": " + Failures.reason(fresh.held))) {
                    throw wait.failure("place", target, "writing, renaming over or reading it"
                            + " failed", fresh.held);
                }
            }
        } catch (IOException | RuntimeException | Error e) {
            if (fresh != null) {
                deleteAfterFailure(fresh.path, e);
            }
            throw e;
        }
    }

    /** A fresh file for the target, and how far it has come. */
    private static final class Fresh {
        final Path path;
        boolean written;
        boolean renamed;
        /** Its identity (device and inode) once written, where the system has one. */
        Object key;
        /** What another program may have caused, of the last try, to be made again. */
        IOException held;

        Fresh(Path path) {
            this.path = path;
        }
    }

    // How a try of once() ended.
    private static final int PLACED = 0;
    private static final int AFRESH = 1;
    private static final int HELD = 2;

    /**
     * One try of the steps that the fresh file has not yet come through: writing it, renaming it
     * over the target, and checking what is then at the target: {@link #PLACED}, {@link #AFRESH}
     * where a new fresh file is to be written, or {@link #HELD} where another program may stand
     * in the way, with its failure on the fresh file. Throws a failure that no other program can
     * have caused.
     */
    private static int once(Fresh fresh, Path target, byte[] bytes, boolean windows)
            throws IOException {
        if (!fresh.written) {
            OutputStream out;
            try {
                out = new FileOutputStream(fresh.path.toFile());
            } catch (IOException e) {
                // Made by this JVM a moment ago: on Windows, a scanner that opened it holds it.
                if (windows) {
                    return held(fresh, e);
                }
                throw e;
            }
            try {
                out.write(bytes);
            } finally {
                out.close();
            }
            fresh.written = true;
            fresh.key = fileKey(fresh.path);
        }
        if (!fresh.renamed) {
            try {
                rename(fresh.path, target);
            } catch (IOException e) {
                // A fresh file that another JVM removed as a dead one's; or, on Windows, which
                // renames over no file that another process holds open or has loaded, one in
                // the way.
                if (removedAsStale(e, fresh.path)) {
                    return AFRESH;
                }
                if (windows && !(e instanceof NoSuchFileException)) {
                    return held(fresh, e);
                }
                throw inTheWay(target, e);
            }
            fresh.renamed = true;
        }
        // The very file written from the jar's bytes needs no second reading; any other, such
        // as one another JVM renamed over it meanwhile, is compared.
        if (fresh.key != null && fresh.key.equals(fileKey(target))) {
            return PLACED;
        }
        try {
            return Bytes.holds(target, bytes) ? PLACED : AFRESH;
        } catch (IOException e) {
            if (windows) {
                return held(fresh, e);
            }
            throw e;
        }
    }

    private static int held(Fresh fresh, IOException e) {
        fresh.held = e;
        return HELD;
    }

    /** A rename that failed, named by what is in the way: the target, not the fresh file. */
    private static IOException inTheWay(Path target, IOException e) {
        String what = Files.isDirectory(target, LinkOption.NOFOLLOW_LINKS) ? "a folder"
                : Files.exists(target, LinkOption.NOFOLLOW_LINKS) ? "a file" : null;
        if (what == null) {
            return e;
        }
        String why = e instanceof FileSystemException && ((FileSystemException) e).getReason() != null
                ? ((FileSystemException) e).getReason() : Failures.reason(e);
        IOException named = new IOException(target + " is in the way of the copy: " + what
                + " that cannot be replaced (" + why + "): remove it");
        named.initCause(e);
        return named;
    }

    /** Whether the failure is of a fresh file that another JVM took for a dead one's and removed. */
    private static boolean removedAsStale(IOException e, Path fresh) {
        return e instanceof NoSuchFileException
                && fresh.toString().equals(((NoSuchFileException) e).getFile());
    }

    /** rename(2) where java.io has it; Windows' java.io does not replace a file. */
    private static void rename(Path fresh, Path target) throws IOException {
        if (!fresh.toFile().renameTo(target.toFile())) {
            Files.move(fresh, target, StandardCopyOption.ATOMIC_MOVE,
                    StandardCopyOption.REPLACE_EXISTING);
        }
    }

    /** Removes the fresh file a failed write or rename leaves; a failure to is kept with it. */
    private static void deleteAfterFailure(Path fresh, Throwable failure) {
        try {
            Files.deleteIfExists(fresh);
        } catch (IOException e) {
            failure.addSuppressed(e);
        }
    }

    /**
     * Removes the fresh files of JVMs that died while writing them. A write takes far less than
     * {@link #STALE_PART_MS}, so no live JVM still writes one that old; and one that finds its
     * file gone writes another.
     */
    private static void removeStaleParts(Path target) {
        String prefix = partPrefix(target);
        String[] names = target.getParent().toFile().list();
        if (names == null) {
            return;
        }
        long before = System.currentTimeMillis() - STALE_PART_MS;
        for (String name : names) {
            if (!name.startsWith(prefix) || !name.endsWith(PART)) {
                continue;
            }
            Path part = target.resolveSibling(name);
            try {
                if (Files.getLastModifiedTime(part, LinkOption.NOFOLLOW_LINKS).toMillis() < before
                        && Files.deleteIfExists(part) && Trace.on) {
                    Trace.line("removed " + part + ", a fresh file that a JVM which ended while"
                            + " writing it left");
                }
            } catch (IOException e) {
                // Removed by another JVM meanwhile, or to be removed on a later cold load.
            }
        }
    }

    /**
     * A new, empty file beside the target. Its name need not be unpredictable, as nobody but
     * the user can write in the folder; a random one would cost a secure random generator.
     */
    private static Path freshFile(Path target) throws IOException {
        for (int attempt = 0;; attempt++) {
            Path fresh = target.resolveSibling(partPrefix(target)
                    + Long.toHexString(System.nanoTime())
                    + Integer.toHexString(System.identityHashCode(target)) + PART);
            if (fresh.toFile().createNewFile()) {
                return fresh;
            }
            if (attempt == ATTEMPTS) {
                throw new FileAlreadyExistsException(fresh.toString());
            }
        }
    }

    /** How the name of every fresh file for the target begins; each ends in {@link #PART}. */
    private static String partPrefix(Path target) {
        return "." + target.getFileName() + ".";
    }

    /** The file's identity (device and inode), or null where it cannot be had. */
    private static Object fileKey(Path file) {
        try {
            return Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS)
                    .fileKey();
        } catch (IOException e) {
            return null;
        }
    }
}
