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
import java.nio.file.attribute.UserPrincipal;
import java.util.Objects;

/**
 * The folder the libraries are extracted into, private to the user: the one that
 * {@value Failures#FOLDER_PROPERTY} names, or the user's own cache folder.
 */
final class CacheFolder {
    private static final String CACHE_NAME = "kelvra-native";
    /** Whom this process runs as, once a folder or a file it made has said so. */
    private static volatile UserPrincipal self;

    private CacheFolder() {}

    /**
     * The folder, made absolute, once its path has passed the rules of {@link FolderPath}, which
     * refuse one where no path in it could be handed to the system.
     */
    static Path root(String platform, String file) {
        String property = Failures.FOLDER_PROPERTY;
        String value = System.getProperty(property);
        String below = "";
        // Empty counts as unset, as launchers that always pass the option leave it.
        if (value == null || value.isEmpty()) {
            property = FolderPath.HOME_PROPERTY;
            value = System.getProperty(property);
            String separator = File.separator;
            below = separator + (Platforms.windows(platform) ? "AppData" + separator + "Local"
                    : Platforms.darwin(platform) ? "Library" + separator + "Caches" : ".cache")
                    + separator + CACHE_NAME;
        }
        String root = value == null ? null : new File(value).getAbsolutePath() + below;
        FolderPath.check(platform, file, property, value, root);
        try {
            Path folder = Paths.get(root);
            if (Trace.on) {
                Trace.line("folder " + folder + ", from " + property + "=" + value);
            }
            return folder;
        } catch (InvalidPathException e) {
            throw FolderPath.refused(file, property, value, e);
        }
    }

    /** Whether the file systems have POSIX owners; Windows' have none. */
    static boolean posix() {
        return File.separatorChar != '\\';
    }

    /**
     * Creates the folder, or takes it as it is only when it is this process's own and nobody
     * else's. Without POSIX owners (Windows), the folder inherits the access list of the user's
     * profile.
     */
    static void privateFolder(Path folder) throws IOException {
        if (!posix()) {
            Files.createDirectories(folder);
            if (Trace.on) {
                Trace.line("folder " + folder
                        + ": there, with the access list of the user's profile");
            }
            return;
        }
        // java.io's look spares the exception nio makes of a missing folder; a dangling link
        // it misses is refused below, as a link.
        PosixFileAttributes attributes = folder.toFile().exists() ? posixAttributes(folder) : null;
        boolean made = false;
        if (attributes == null) {
            made = OwnerOnly.createFolder(folder);
            attributes = posixAttributes(folder);
        }
        if (attributes == null || !attributes.isDirectory()) {
            throw new IOException(folder + " is not a folder");
        }
        UserPrincipal owner = attributes.owner();
        if (made && self == null) {
            self = owner;
        }
        UserPrincipal user = self(folder);
        // Objects.equals, not equals on the interface: javac 17 and 21 call that otherwise, and
        // the release is the same bytes from either.
        if (!Objects.equals(owner, user)) {
            throw new IOException(folder + " belongs to " + owner.getName() + ", not to "
                    + user.getName() + ", whom this process runs as");
        }
        if (!OwnerOnly.holds(attributes.permissions())) {
            OwnerOnly.make(folder);
            if (Trace.on) {
                Trace.line("folder " + folder + ": " + owner.getName()
                        + "'s, made owner-only again");
            }
        } else if (Trace.on) {
            Trace.line("folder " + folder + ": " + (made ? "made, " : "") + owner.getName()
                    + "'s, owner-only");
        }
    }

    /**
     * Whom this process runs as, as the file system reports it: the owner of a file it has just
     * made, in the folder or else in java.io.tmpdir. Never user.name, which any -D sets, and
     * which a JVM under a user with no name (as in containers) has as "?".
     */
    private static UserPrincipal self(Path folder) throws IOException {
        if (self == null) {
            try {
                self = ownerOfFileMadeIn(folder.toFile());
            } catch (IOException inFolder) {
                try {
                    self = ownerOfFileMadeIn(new File(System.getProperty("java.io.tmpdir", ".")));
                } catch (IOException e) {
                    inFolder.addSuppressed(e);
                    throw new IOException("cannot tell whom this process runs as: it can make no"
                            + " file in " + folder + ", nor in java.io.tmpdir", inFolder);
                }
            }
        }
        return self;
    }

    private static UserPrincipal ownerOfFileMadeIn(File folder) throws IOException {
        File probe = new File(folder, ".owner." + Long.toHexString(System.nanoTime())
                + Integer.toHexString(System.identityHashCode(folder)));
        if (!probe.createNewFile()) {
            throw new IOException(probe + " exists");
        }
        try {
            // As the folders' owners are read: no owner view to load.
            return Files.readAttributes(probe.toPath(), PosixFileAttributes.class,
                    LinkOption.NOFOLLOW_LINKS).owner();
        } finally {
            probe.delete();
        }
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
