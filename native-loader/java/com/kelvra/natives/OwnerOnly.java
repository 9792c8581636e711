package com.kelvra.natives;

import java.io.IOException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;

/**
 * The owner-only permissions ({@code rwx------}) of every folder the loader uses, where the
 * system has POSIX permissions: whether a folder has them, and a folder made with them or made
 * so again.
 */
final class OwnerOnly {
    private OwnerOnly() {}

    /** Whether the permission bits of a POSIX mode are the owner's alone: read, write and search. */
    static boolean holds(int permissions) {
        return permissions == 0700;
    }

    /**
     * Creates the folder, owner-only where the system has POSIX permissions ({@code posix}), and
     * the folders above it as the system makes them. Returns whether this call made it, not
     * another JVM meanwhile.
     */
    static boolean createFolder(Path folder, boolean posix) throws IOException {
        Path parent = folder.getParent();
        // java.io first; nio says why when it cannot.
        if (parent != null && !parent.toFile().mkdirs() && !Files.isDirectory(parent)) {
            Files.createDirectories(parent);
        }
        try {
            if (posix) {
                Files.createDirectory(folder, PosixFilePermissions.asFileAttribute(permissions()));
            } else {
                Files.createDirectory(folder);
            }
            return true;
        } catch (IOException e) {
            // Another JVM made it first: the caller checks it like any existing folder. Told by
            // instanceof, not by a handler, whose type verifying this class would load.
            if (e instanceof FileAlreadyExistsException) {
                return false;
            }
            throw e;
        }
    }

    /** Makes the folder owner-only again. */
    static void make(Path folder) throws IOException {
        Files.getFileAttributeView(folder, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
                .setPermissions(permissions());
    }

    /** As a set, not parsed from "rwx------": that builds an EnumSet, by reflection. */
    private static Set<PosixFilePermission> permissions() {
        return new HashSet<PosixFilePermission>(Arrays.asList(PosixFilePermission.OWNER_READ,
                PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE));
    }
}
