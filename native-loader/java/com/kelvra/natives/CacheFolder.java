package com.kelvra.natives;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.util.Set;

/**
 * The folder the libraries are extracted into, private to the user: the one that
 * {@value Failures#FOLDER_PROPERTY} names, or the user's own cache folder.
 */
final class CacheFolder {
    private static final String CACHE_NAME = "kelvra-native";

    private CacheFolder() {}

    /**
     * The folder, made absolute. A value that is not plainly usable is checked in full first, and
     * refused where no path in it could be handed to the system.
     */
    static Path root(String platform, String file) {
        String property = Failures.FOLDER_PROPERTY;
        String value = System.getProperty(property);
        String below = "";
        // Empty counts as unset, as launchers that always pass the option leave it.
        if (value == null || value.isEmpty()) {
            property = FolderCheck.HOME_PROPERTY;
            value = System.getProperty(property);
            String separator = File.separator;
            below = separator + (Platforms.windows(platform) ? "AppData" + separator + "Local"
                    : Platforms.darwin(platform) ? "Library" + separator + "Caches" : ".cache")
                    + separator + CACHE_NAME;
        }
        String root = value == null ? null : new File(value).getAbsolutePath() + below;
        if (root == null || value.trim().isEmpty() || !plainlyUsable(root, file)) {
            FolderCheck.check(platform, file, property, value, root);
        }
        try {
            return Paths.get(root);
        } catch (InvalidPathException e) {
            throw FolderCheck.refused(file, property, value, e);
        }
    }

    /**
     * Whether the folder's path is printable ASCII without a character that some system forbids,
     * and short enough for every system, so that it needs no closer look.
     */
    private static boolean plainlyUsable(String root, String file) {
        if (root.length() + FolderCheck.LONGEST_BELOW + file.length()
                > FolderCheck.WINDOWS_LONGEST_PATH) {
            return false;
        }
        for (int i = 0; i < root.length(); i++) {
            char c = root.charAt(i);
            if (c < ' ' || c > '~' || c == ':' && i != 1
                    || FolderCheck.WINDOWS_FORBIDS.indexOf(c) >= 0) {
                return false;
            }
        }
        return true;
    }

    /**
     * The user who owns the folders, by the name the JVM runs as, or null on Windows, whose
     * file systems have no POSIX owners. A folder's owner is compared by name, as the file system reports it,
     * which spares looking the user up.
     */
    static String posixUser() {
        return File.separatorChar == '\\' ? null : System.getProperty("user.name");
    }

    /**
     * Creates the folder, or takes it as it is only when it is the user's own and nobody else's.
     * Without POSIX owners (Windows), the folder inherits the access list of the user's profile.
     */
    static void privateFolder(Path folder, String user) throws IOException {
        if (user == null) {
            Files.createDirectories(folder);
            return;
        }
        // java.io's look spares the exception nio makes of a missing folder; a dangling link
        // it misses is refused below, as a link.
        PosixFileAttributes attributes = folder.toFile().exists() ? posixAttributes(folder) : null;
        if (attributes == null) {
            Placement.createPrivateFolder(folder);
            attributes = posixAttributes(folder);
        }
        if (attributes == null || !attributes.isDirectory()) {
            throw new IOException(folder + " is not a folder");
        }
        String owner = attributes.owner().getName();
        if (!owner.equals(user)) {
            throw new IOException(folder + " belongs to " + owner + ", not to " + user);
        }
        if (!ownerOnly(attributes.permissions())) {
            Placement.makePrivate(folder);
        }
    }

    /**
     * Whether the permissions are the owner's alone: read, write and search. Asked of each, not
     * compared with Placement's set, as a load whose folders are private never loads Placement.
     */
    private static boolean ownerOnly(Set<PosixFilePermission> permissions) {
        return permissions.size() == 3 && permissions.contains(PosixFilePermission.OWNER_READ)
                && permissions.contains(PosixFilePermission.OWNER_WRITE)
                && permissions.contains(PosixFilePermission.OWNER_EXECUTE);
    }

    /** The folder's own attributes, not a link's target's; null when there is nothing there. */
    private static PosixFileAttributes posixAttributes(Path folder) throws IOException {
        try {
            return Files.readAttributes(folder, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        } catch (IOException e) {
            if (e instanceof NoSuchFileException) {
                return null;
            }
            throw e;
        }
    }
}
