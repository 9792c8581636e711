package com.kelvra.natives;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * Loads a native library of this jar. A library on {@code java.library.path} always wins;
 * otherwise the jar's copy for the running platform is extracted into a folder private to the
 * user, checked against the jar's bytes before every load, and loaded from there.
 */
public final class NativeLoader {
    private static final String CACHE_NAME = "kelvra-native";
    private static final Set<PosixFilePermission> OWNER_ONLY =
            PosixFilePermissions.fromString("rwx------");
    private static final int PLACING_ATTEMPTS = 5;
    private static final Set<String> LOADED = new HashSet<String>();

    private NativeLoader() {}

    /**
     * Loads the library {@code name} (as for {@link System#loadLibrary}).
     *
     * @throws UnsatisfiedLinkError when it is neither on the library path nor in the jar for
     *     this platform, or cannot be placed safely
     */
    public static synchronized void load(String name) {
        if (LOADED.contains(name)) {
            return;
        }
        UnsatisfiedLinkError notOnPath;
        try {
            System.loadLibrary(name);
            LOADED.add(name);
            return;
        } catch (UnsatisfiedLinkError e) {
            notOnPath = e;
        }
        String platform = platform(System.getProperty("os.name"), System.getProperty("os.arch"));
        List<String> entries = new ArrayList<String>();
        for (String file : fileNames(name, platform)) {
            String entry = platform + "/" + file;
            entries.add(entry);
            byte[] bytes = resource(entry);
            if (bytes != null) {
                System.load(extract(platform, file, bytes).toString());
                LOADED.add(name);
                return;
            }
        }
        UnsatisfiedLinkError missing = new UnsatisfiedLinkError("no library " + name
                + " for platform " + platform + ": not on java.library.path, and the jar has no "
                + String.join(" or ", entries));
        missing.initCause(notOnPath);
        throw missing;
    }

    /** The platform key {@code <os>-<arch>} under which the jar keeps a platform's libraries. */
    static String platform(String osName, String osArch) {
        String os = osName.toLowerCase(Locale.ROOT);
        if (os.startsWith("windows")) {
            os = "win32";
        } else if (os.startsWith("mac") || os.startsWith("darwin")) {
            os = "darwin";
        } else if (os.startsWith("linux")) {
            os = "linux";
        } else {
            os = os.replace(" ", "");
        }
        String arch = osArch.toLowerCase(Locale.ROOT);
        if (arch.matches("x86|i[3-6]86")) {
            arch = "x86";
        } else if (arch.equals("amd64") || arch.equals("x86_64")) {
            arch = "x86-64";
        } else if (arch.equals("aarch64") || arch.equals("arm64")) {
            arch = "aarch64";
        }
        return os + "-" + arch;
    }

    /** The file names a library may have in the jar: the system's, and on macOS also .jnilib. */
    static List<String> fileNames(String name, String platform) {
        List<String> names = new ArrayList<String>();
        names.add(System.mapLibraryName(name));
        String jnilib = "lib" + name + ".jnilib";
        if (platform.startsWith("darwin-") && !names.contains(jnilib)) {
            names.add(jnilib);
        }
        return names;
    }

    private static byte[] resource(String entry) {
        try (InputStream in = NativeLoader.class.getResourceAsStream("/" + entry)) {
            if (in == null) {
                return null;
            }
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            byte[] buffer = new byte[8192];
            for (int n = in.read(buffer); n >= 0; n = in.read(buffer)) {
                bytes.write(buffer, 0, n);
            }
            return bytes.toByteArray();
        } catch (IOException e) {
            throw failure("cannot read " + entry + " from the jar", e);
        }
    }

    /**
     * Returns the file that holds exactly {@code bytes}, in a folder named for their hash. A
     * file that differs is replaced through a fresh file and an atomic rename, so a JVM never
     * loads a half-written or foreign file, and JVMs starting together all find a whole one.
     */
    private static Path extract(String platform, String file, byte[] bytes) {
        Path folder = privateFolder(cacheRoot()).resolve(platform).resolve(sha256(bytes));
        Path target = folder.resolve(file);
        try {
            createPrivate(folder.getParent());
            createPrivate(folder);
            for (int attempt = 0; attempt < PLACING_ATTEMPTS; attempt++) {
                if (holds(target, bytes)) {
                    return target;
                }
                Path fresh = Files.createTempFile(folder, "." + file, ".part");
                try {
                    Files.write(fresh, bytes);
                    Files.move(fresh, target, StandardCopyOption.ATOMIC_MOVE,
                            StandardCopyOption.REPLACE_EXISTING);
                } catch (AtomicMoveNotSupportedException e) {
                    throw e;
                } catch (IOException inUse) {
                    // Windows: another JVM has the file loaded; it is checked again above.
                } finally {
                    Files.deleteIfExists(fresh);
                }
            }
            if (holds(target, bytes)) {
                return target;
            }
        } catch (IOException e) {
            throw failure("cannot extract " + file + " into " + folder, e);
        }
        throw failure(target + " differs from the jar's copy and cannot be replaced", null);
    }

    private static boolean holds(Path file, byte[] bytes) throws IOException {
        return Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)
                && Files.size(file) == bytes.length
                && Arrays.equals(Files.readAllBytes(file), bytes);
    }

    /** The user's own cache folder for this jar, under their home folder. */
    private static Path cacheRoot() {
        Path home = Paths.get(System.getProperty("user.home"));
        String os = System.getProperty("os.name").toLowerCase(Locale.ROOT);
        if (os.startsWith("windows")) {
            return home.resolve("AppData").resolve("Local").resolve(CACHE_NAME);
        }
        if (os.startsWith("mac")) {
            return home.resolve("Library").resolve("Caches").resolve(CACHE_NAME);
        }
        return home.resolve(".cache").resolve(CACHE_NAME);
    }

    /** Creates the folder, or takes it as it is only when it is the user's own and nobody else's. */
    private static Path privateFolder(Path root) {
        try {
            Files.createDirectories(root.getParent());
            createPrivate(root);
            return root;
        } catch (IOException e) {
            throw failure("cannot make the private folder " + root, e);
        }
    }

    private static void createPrivate(Path folder) throws IOException {
        PosixFileAttributeView posix = Files.getFileAttributeView(folder,
                PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        if (posix == null) {
            // Windows: the folder inherits the access list of the user's own profile folders.
            Files.createDirectories(folder);
            return;
        }
        if (!Files.exists(folder, LinkOption.NOFOLLOW_LINKS)) {
            try {
                Files.createDirectory(folder, PosixFilePermissions.asFileAttribute(OWNER_ONLY));
            } catch (java.nio.file.FileAlreadyExistsException raced) {
                // Another JVM made it first: it is checked below like any existing folder.
            }
        }
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
            throw new IOException(folder + " is not a folder");
        }
        UserPrincipal user = FileSystems.getDefault().getUserPrincipalLookupService()
                .lookupPrincipalByName(System.getProperty("user.name"));
        UserPrincipal owner = posix.getOwner();
        if (!owner.equals(user)) {
            throw new IOException(folder + " belongs to " + owner.getName() + ", not to "
                    + user.getName());
        }
        if (!posix.readAttributes().permissions().equals(OWNER_ONLY)) {
            posix.setPermissions(OWNER_ONLY);
        }
    }

    private static String sha256(byte[] bytes) {
        try {
            StringBuilder hex = new StringBuilder();
            for (byte b : MessageDigest.getInstance("SHA-256").digest(bytes)) {
                hex.append(String.format("%02x", b & 0xFF));
            }
            return hex.toString();
        } catch (NoSuchAlgorithmException e) {
            throw failure("this JVM has no SHA-256", e);
        }
    }

    private static UnsatisfiedLinkError failure(String message, Throwable cause) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message);
        if (cause != null) {
            error.initCause(cause);
        }
        return error;
    }
}
