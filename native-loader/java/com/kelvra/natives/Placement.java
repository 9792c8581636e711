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
 * one that finds a file it must replace, comes here, so a load that finds its file in place
 * never loads or verifies this class.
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
     * {@code windows}, opening the fresh file and the rename) is tried again after a pause, and a
     * fresh file that another JVM removed as stale at once; any other failure, such as a write
     * to a full disk, is thrown at once, and leaves no fresh file behind.
     */
    static Path place(Path target, byte[] bytes, boolean windows) throws IOException {
        removeStaleParts(target);
        int raced = 0;
        for (int tried = 0;;) {
            Path fresh = freshFile(target);
            Object[] written = new Object[1];
            IOException held;
            try {
                held = writeAndRename(fresh, target, bytes, windows, written);
            } catch (IOException e) {
                deleteAfterFailure(fresh, e);
                throw e;
            }
            if (held == null) {
                // The very file written from the jar's bytes needs no second reading; any other,
                // such as one another JVM renamed over it meanwhile, is compared.
                if (written[0] != null && written[0].equals(fileKey(target))
                        || Bytes.holds(target, bytes)) {
                    return target;
                }
                if (++raced == ATTEMPTS) {
                    throw Failures.failure(target + " differs from the jar's copy and cannot be"
                            + " replaced: another program writes it", null);
                }
                continue;
            }
            deleteAfterFailure(fresh, held);
            if (removedAsStale(held, fresh)) {
                if (++raced == ATTEMPTS) {
                    throw held;
                }
            } else if (HeldFile.mayTryAgain(tried)) {
                HeldFile.pause(tried++, "place " + target + ": " + Failures.reason(held));
            } else {
                throw Failures.held("place", target, "writing or renaming over it failed",
                        HeldFile.bound(), held);
            }
        }
    }

    /**
     * Writes the fresh file and renames it over the target, with the fresh file's identity in
     * {@code written}. Returns the failure that another program may have caused, and throws any
     * other.
     */
    private static IOException writeAndRename(Path fresh, Path target, byte[] bytes,
            boolean windows, Object[] written) throws IOException {
        OutputStream out;
        try {
            out = new FileOutputStream(fresh.toFile());
        } catch (IOException e) {
            // Made by this JVM a moment ago: on Windows, a scanner that opened it holds it.
            if (windows) {
                return e;
            }
            throw e;
        }
        try {
            out.write(bytes);
        } finally {
            out.close();
        }
        written[0] = fileKey(fresh);
        try {
            rename(fresh, target);
        } catch (IOException e) {
            // A fresh file that another JVM removed as a dead one's; or, on Windows, which renames
            // over no file that another process holds open or has loaded, one in the way.
            if (removedAsStale(e, fresh) || windows && !(e instanceof NoSuchFileException)) {
                return e;
            }
            throw inTheWay(target, e);
        }
        return null;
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
    private static void deleteAfterFailure(Path fresh, IOException failure) {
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
                if (Files.getLastModifiedTime(part, LinkOption.NOFOLLOW_LINKS).toMillis() < before) {
                    Files.deleteIfExists(part);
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
