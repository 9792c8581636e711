package com.kelvra.natives;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Set;

/**
 * What the loader writes: only a first load, or one that finds a file it must replace, comes
 * here, so a load that finds its file in place never loads or verifies these classes.
 */
final class Placement {
    private static final int ATTEMPTS = 5;

    private Placement() {}

    /** Creates the folder with the permissions, and the folders above it as the system makes them. */
    static void createFolder(Path folder, Set<PosixFilePermission> permissions) throws IOException {
        Path parent = folder.getParent();
        // java.io first, which costs a fresh JVM far less; nio says why when it cannot.
        if (parent != null && !parent.toFile().mkdirs() && !Files.isDirectory(parent)) {
            Files.createDirectories(parent);
        }
        try {
            Files.createDirectory(folder, PosixFilePermissions.asFileAttribute(permissions));
        } catch (FileAlreadyExistsException raced) {
            // Another JVM made it first: the caller checks it like any existing folder.
        }
    }

    /**
     * Puts exactly {@code bytes} at {@code target} through a fresh file and an atomic rename, so a
     * JVM never loads a half-written or foreign file, and JVMs starting together all find a
     * whole one.
     */
    static Path place(Path target, byte[] bytes) throws IOException {
        for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
            Path fresh = freshFile(target);
            Object written = null;
            try {
                write(fresh, bytes);
                written = fileKey(fresh);
                // rename(2) where java.io has it; Windows' java.io does not replace a file.
                if (!fresh.toFile().renameTo(target.toFile())) {
                    Files.move(fresh, target, StandardCopyOption.ATOMIC_MOVE,
                            StandardCopyOption.REPLACE_EXISTING);
                }
            } catch (AtomicMoveNotSupportedException e) {
                Files.deleteIfExists(fresh);
                throw e;
            } catch (IOException inUse) {
                // Windows: another JVM has the file loaded; it is checked again below.
                Files.deleteIfExists(fresh);
                written = null;
            }
            // The very file written from the jar's bytes needs no second reading; any other,
            // such as one another JVM renamed over it meanwhile, is compared.
            if (written != null && written.equals(fileKey(target))
                    || NativeLoader.holds(target, bytes)) {
                return target;
            }
        }
        throw NativeLoader.failure(target + " differs from the jar's copy and cannot be replaced",
                null);
    }

    /**
     * A new, empty file beside the target. Its name need not be unpredictable, as nobody but
     * the user can write in the folder; a random one would cost a secure random generator.
     */
    private static Path freshFile(Path target) throws IOException {
        for (int attempt = 0;; attempt++) {
            Path fresh = target.resolveSibling("." + target.getFileName() + "."
                    + Long.toHexString(System.nanoTime())
                    + Integer.toHexString(System.identityHashCode(target)) + ".part");
            if (fresh.toFile().createNewFile()) {
                return fresh;
            }
            if (attempt == ATTEMPTS) {
                throw new FileAlreadyExistsException(fresh.toString());
            }
        }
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

    private static void write(Path file, byte[] bytes) throws IOException {
        OutputStream out = new FileOutputStream(file.toFile());
        try {
            out.write(bytes);
        } finally {
            out.close();
        }
    }
}
