package com.kelvra.natives;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.UserPrincipal;
import java.util.Map;

/**
 * The folder the libraries are extracted into, private to the user: the one that
 * {@value Failures#FOLDER_PROPERTY} names, or the user's own cache folder.
 */
final class CacheFolder {
    private static final String CACHE_NAME = "kelvra-native";
    /** The parts of a POSIX mode, as stat(2) gives it. */
    private static final int FILE_TYPE = 0170000;
    private static final int FOLDER = 0040000;
    private static final int LINK = 0120000;
    private static final int STICKY = 01000;
    private static final int PERMISSIONS = 0777;
    private static final int OTHERS_WRITE = 022;
    private static final int ROOT = 0;
    /** "\nUid:", in the bytes the file has: read as bytes, with no charset to load. */
    private static final byte[] STATUS_UID = {'\n', 'U', 'i', 'd', ':'};
    /** Far more than the lines up to "Uid:", the ninth. */
    private static final int STATUS_BYTES = 4096;
    /** A seam ({@link Seams}): Linux's folder of the process's own. */
    static volatile String procSelf = "/proc/self";
    /**
     * A seam ({@link Seams}): whether folders are checked through the owner view alone, as on
     * Windows, whose file systems have no POSIX owners and modes.
     */
    static volatile boolean ownerView = File.separatorChar == '\\';
    /** The process's uid, where uidKnown. */
    private static volatile int uid;
    private static volatile boolean uidKnown;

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

    /** Whether the folder is the one a property names, which the loader never changes. */
    static boolean given() {
        String value = System.getProperty(Failures.FOLDER_PROPERTY);
        return value != null && !value.isEmpty();
    }

    /**
     * The folder that the copies' folders go into: the root itself, or, where it is a folder
     * that others share with the sticky bit set (as {@code /tmp}), this user's own folder in it.
     * A given root is checked and never changed; the loader's own, missing, is made owner-only,
     * and finding it open to others, closed again.
     */
    static Path base(Path root, boolean given) throws IOException {
        if (!checked(root, !given, given)) {
            return root;
        }
        Path own = shared(root);
        checked(own, true, given);
        return own;
    }

    /** Where {@link #base} would put the copies' folders, without making or changing any. */
    static Path whereBase(Path root, boolean given) {
        try {
            Map<String, Object> attributes = given && !ownerView ? unix(root) : null;
            return attributes != null && shared((Integer) attributes.get("mode")) ? shared(root)
                    : root;
        } catch (IOException e) {
            return root;
        }
    }

    /**
     * A folder of the loader's own, such as a copy's, in a given folder or in the user's cache:
     * made owner-only where missing, or checked.
     */
    static void privateFolder(Path folder, boolean given) throws IOException {
        checked(folder, true, given);
    }

    /**
     * Makes the folder where it is missing, or checks it: the folder itself, not a link; this
     * process's own; and nobody else may write in it. Returns whether it is a given folder that
     * others share with the sticky bit set, whose user folders are the loader's to check.
     *
     * @param ours whether the folder is the loader's, which it may close to others again
     * @param given whether it is in a given folder, or that folder itself, not the user's cache
     */
    private static boolean checked(Path folder, boolean ours, boolean given) throws IOException {
        return !ownerView ? checkedByMode(folder, ours)
                : given ? checkedByOwner(folder) : inProfile(folder);
    }

    private static boolean checkedByMode(Path folder, boolean ours) throws IOException {
        // java.io's look first, to which a missing folder is no exception; a dangling link it
        // misses is refused below, as a link.
        Map<String, Object> attributes = folder.toFile().exists() ? unix(folder) : null;
        boolean made = false;
        if (attributes == null) {
            made = OwnerOnly.createFolder(folder, true);
            attributes = unix(folder);
        }
        int mode = attributes == null ? 0 : (Integer) attributes.get("mode");
        refuseAnythingButAFolder(folder, (mode & FILE_TYPE) == LINK, (mode & FILE_TYPE) == FOLDER);
        int owner = (Integer) attributes.get("uid");
        if (made && !uidKnown) {
            uid = owner;
            uidKnown = true;
        }
        boolean mine = owner == uid(folder);
        // A sticky folder lets no one rename or remove another's files but its owner, and root.
        if (!ours && shared(mode) && (mine || owner == ROOT)) {
            if (Trace.on) {
                Trace.line("folder " + folder + ": " + ownerName(folder) + "'s, mode "
                        + octal(mode) + ", shared with the sticky bit: this user's own folder"
                        + " in it is used");
            }
            return true;
        }
        if (!mine) {
            throw belongsToAnother(folder, ownerName(folder));
        }
        boolean closed = false;
        if ((mode & OTHERS_WRITE) != 0) {
            if (!ours && !made) {
                throw new IOException(folder + " is writable by " + writers(mode) + " (mode "
                        + octal(mode) + "), so another user could replace the loader's folders"
                        + " in it: take that from them (chmod go-w " + folder + "), or name a"
                        + " folder of this user's own");
            }
            OwnerOnly.make(folder);
            closed = true;
        }
        if (Trace.on) {
            String state = closed ? "made owner-only again, from mode " + octal(mode)
                    : OwnerOnly.holds(mode & PERMISSIONS) ? "owner-only"
                    : "mode " + octal(mode) + ", which lets no one else write in it";
            Trace.line("folder " + folder + ": " + (made ? "made, " : "") + ownerName(folder)
                    + "'s, " + state);
        }
        return false;
    }

    /**
     * The owner view's check, where the file system has owners but no POSIX modes: what may be
     * done in the folder is its access list's to say, which the loader does not read.
     */
    private static boolean checkedByOwner(Path folder) throws IOException {
        BasicFileAttributes attributes = basic(folder);
        boolean made = false;
        if (attributes == null) {
            made = OwnerOnly.createFolder(folder, false);
            attributes = basic(folder);
        }
        refuseAnythingButAFolder(folder, attributes != null && attributes.isSymbolicLink(),
                attributes != null && attributes.isDirectory());
        UserPrincipal owner = Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS);
        if (made) {
            Self.made(owner);
        }
        if (!Self.owns(owner, folder)) {
            throw belongsToAnother(folder, owner.getName());
        }
        if (Trace.on) {
            Trace.line("folder " + folder + ": " + (made ? "made, " : "") + owner.getName()
                    + "'s (its owner checked; its access list is not read)");
        }
        return false;
    }

    /** Where the owner view checks folders, in a given one, it checks a copy found there too. */
    static void ownedFile(Path file, boolean given) throws IOException {
        if (ownerView && given) {
            UserPrincipal owner = Files.getOwner(file, LinkOption.NOFOLLOW_LINKS);
            if (!Self.owns(owner, file.getParent())) {
                throw belongsToAnother(file, owner.getName());
            }
        }
    }

    /**
     * A folder in the user's own profile, as Windows has the cache folder: it takes the profile's
     * access list, which keeps other users out, and whose owner the loader does not compare, as
     * an elevated administrator's folders there belong to Administrators.
     */
    private static boolean inProfile(Path folder) throws IOException {
        boolean there = folder.toFile().isDirectory();
        if (!there) {
            Files.createDirectories(folder);
        }
        if (Trace.on) {
            Trace.line("folder " + folder + ": " + (there ? "there" : "made") + ", in the user's"
                    + " profile, with its access list (not read)");
        }
        return false;
    }

    private static void refuseAnythingButAFolder(Path folder, boolean link, boolean isFolder)
            throws IOException {
        if (link) {
            String target;
            try {
                target = Files.readSymbolicLink(folder).toString();
            } catch (IOException e) {
                target = "a target that cannot be read";
            }
            throw new IOException(folder + " is a link to " + target + ", and the loader takes"
                    + " no link in place of a folder: name the folder it leads to, or remove the"
                    + " link");
        }
        if (!isFolder) {
            throw new IOException(folder + " is not a folder: remove it");
        }
    }

    private static IOException belongsToAnother(Path path, String owner) {
        String me = Self.name(path.getParent() == null ? path : path.getParent());
        String takeBack = ownerView ? "have an administrator make " + me + " its owner"
                : "give it back with chown -R " + me + " " + path;
        return new IOException(path + " belongs to " + owner + ", not to " + me + ", whom this"
                + " process runs as: remove it as " + owner + ", or " + takeBack);
    }

    /**
     * The process's uid, for POSIX owners: on Linux from /proc/self/status, read here rather
     * than by {@link Self} (docs/loading.md, on time); elsewhere as Self asks.
     */
    private static int uid(Path folder) throws IOException {
        if (!uidKnown) {
            Integer status = statusUid();
            uid = status != null ? status : Self.uid(folder);
            uidKnown = true;
        }
        return uid;
    }

    /**
     * The effective uid on the "Uid:" line of Linux's /proc/self/status, which owns what the
     * process makes; null where there is no such file. Not /proc/self's owner, which is root
     * for a process that the system made undumpable, as a java with file capabilities is.
     */
    private static Integer statusUid() {
        File status = new File(procSelf, "status");
        if (!status.isFile()) {
            return null;
        }
        byte[] read = new byte[STATUS_BYTES];
        int length = 0;
        try {
            InputStream in = new FileInputStream(status);
            try {
                for (int n = 0; n >= 0 && length < read.length; n = in.read(read, length,
                        read.length - length)) {
                    length += n;
                }
            } finally {
                in.close();
            }
        } catch (IOException e) {
            return null;
        }
        int line = indexOf(read, length, STATUS_UID);
        if (line < 0) {
            return null;
        }
        // Real, effective, saved and file-system uids, each after white space: the second.
        long[] uids = new long[2];
        int at = line + STATUS_UID.length;
        for (int i = 0; i < uids.length; i++) {
            while (at < length && (read[at] == '\t' || read[at] == ' ')) {
                at++;
            }
            int from = at;
            while (at < length && read[at] >= '0' && read[at] <= '9') {
                uids[i] = uids[i] * 10 + read[at++] - '0';
            }
            if (at == from) {
                return null;
            }
        }
        return Integer.valueOf((int) uids[1]);
    }

    /** Where the bytes first hold {@code what}, within the first {@code length}; or -1. */
    private static int indexOf(byte[] bytes, int length, byte[] what) {
        for (int at = 0; at + what.length <= length; at++) {
            int i = 0;
            while (i < what.length && bytes[at + i] == what[i]) {
                i++;
            }
            if (i == what.length) {
                return at;
            }
        }
        return -1;
    }

    /** This user's own folder in a shared one: named by uid, which every user has. */
    private static Path shared(Path root) throws IOException {
        return root.resolve(CACHE_NAME + "-" + (uid(root) & 0xFFFFFFFFL));
    }

    private static boolean shared(int mode) {
        return (mode & STICKY) != 0 && (mode & OTHERS_WRITE) != 0;
    }

    private static String writers(int mode) {
        boolean group = (mode & 020) != 0;
        boolean others = (mode & 02) != 0;
        return group && others ? "its group and others" : group ? "its group" : "others";
    }

    private static String octal(int mode) {
        String digits = Integer.toOctalString(mode & 07777);
        return "0000".substring(Math.min(4, digits.length())) + digits;
    }

    /** The name of the folder's owner, for a trace or a message. */
    private static String ownerName(Path folder) throws IOException {
        return Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS).getName();
    }

    /** The folder's own mode and uid, not a link's target's; null when there is nothing there. */
    private static Map<String, Object> unix(Path folder) throws IOException {
        try {
            return Files.readAttributes(folder, "unix:mode,uid", LinkOption.NOFOLLOW_LINKS);
        } catch (IOException e) {
            if (e instanceof NoSuchFileException) {
                return null;
            }
            throw e;
        }
    }

    private static BasicFileAttributes basic(Path folder) throws IOException {
        try {
            return Files.readAttributes(folder, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        } catch (IOException e) {
            if (e instanceof NoSuchFileException) {
                return null;
            }
            throw e;
        }
    }
}
