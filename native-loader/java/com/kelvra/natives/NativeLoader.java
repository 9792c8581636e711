package com.kelvra.natives;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.jar.JarFile;
import java.util.zip.ZipEntry;

/**
 * Loads a native library of this jar. A library on {@code java.library.path} always wins;
 * otherwise the jar's copy for the running platform is extracted into a folder private to the
 * user, checked against the jar's bytes before every load, and loaded from there.
 */
public final class NativeLoader {
    /** Names the folder to extract into, in place of the user's cache folder. */
    public static final String FOLDER_PROPERTY = "kelvra.native.dir";
    /** Beside each library in the jar: the SHA-256 of its bytes, its folder's name. */
    static final String DIGEST_SUFFIX = ".sha256";

    private static final String CACHE_NAME = "kelvra-native";
    private static final String MODULE_NAME = "com.kelvra.natives";
    private static final String ILLEGAL_CALLER = "java.lang.IllegalCallerException";
    private static final Set<PosixFilePermission> OWNER_ONLY =
            PosixFilePermissions.fromString("rwx------");
    private static final int PLACING_ATTEMPTS = 5;
    private static final int DIGEST_LENGTH = 64;
    /** Each library loaded, with where it came from. */
    private static final Map<String, String> LOADED = new HashMap<String, String>();

    private NativeLoader() {}

    /**
     * Loads the library {@code name} (as for {@link System#loadLibrary}).
     *
     * @throws UnsatisfiedLinkError when it is neither on the library path nor in the jar for
     *     this platform, cannot be placed safely, or native access is denied to this code
     */
    public static synchronized void load(String name) {
        if (LOADED.containsKey(name)) {
            return;
        }
        UnsatisfiedLinkError notOnPath;
        try {
            System.loadLibrary(name);
            LOADED.put(name, "java.library.path");
            return;
        } catch (UnsatisfiedLinkError e) {
            notOnPath = e;
        } catch (RuntimeException e) {
            throw denied(e);
        }
        String platform = platform();
        List<String> entries = new ArrayList<String>();
        for (String file : fileNames(name, platform)) {
            String entry = platform + "/" + file;
            entries.add(entry);
            byte[] bytes = resource(entry);
            if (bytes != null) {
                Path extracted = extract(platform, file, bytes, digest(entry));
                try {
                    System.load(extracted.toString());
                } catch (RuntimeException e) {
                    throw denied(e);
                }
                LOADED.put(name, extracted.toString());
                return;
            }
        }
        UnsatisfiedLinkError missing = new UnsatisfiedLinkError("no library " + name
                + " for platform " + platform + ": not on java.library.path, and the jar has no "
                + join(entries, " or "));
        missing.initCause(notOnPath);
        throw missing;
    }

    /** Where the library {@code name} was loaded from, or null when it was not. */
    static synchronized String loadedFrom(String name) {
        return LOADED.get(name);
    }

    /** The running platform's key. */
    static String platform() {
        return platform(System.getProperty("os.name"), System.getProperty("os.arch"));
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
        if (arch.equals("x86") || isIntel32(arch)) {
            arch = "x86";
        } else if (arch.equals("amd64") || arch.equals("x86_64")) {
            arch = "x86-64";
        } else if (arch.equals("aarch64") || arch.equals("arm64")) {
            arch = "aarch64";
        }
        return os + "-" + arch;
    }

    /** i386 to i686. */
    private static boolean isIntel32(String arch) {
        return arch.length() == 4 && arch.charAt(0) == 'i' && arch.charAt(1) >= '3'
                && arch.charAt(1) <= '6' && arch.endsWith("86");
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

    /** The entry's bytes, or null when the jar has no such entry. */
    static byte[] resource(String entry) {
        File jar = ownJar();
        try {
            if (jar == null) {
                // A folder of classes, or a runtime image made by jlink.
                return readAll(NativeLoader.class.getResourceAsStream("/" + entry));
            }
            JarFile file = new JarFile(jar, false);
            try {
                ZipEntry found = file.getEntry(entry);
                return found == null ? null : readAll(file.getInputStream(found));
            } finally {
                file.close();
            }
        } catch (IOException e) {
            throw failure("cannot read " + entry + " from " + (jar == null ? "the classes" : jar), e);
        }
    }

    /** The jar this class came from, read directly rather than through jar URLs; null if none. */
    private static File ownJar() {
        CodeSource source = NativeLoader.class.getProtectionDomain().getCodeSource();
        URL location = source == null ? null : source.getLocation();
        if (location == null || !"file".equals(location.getProtocol())) {
            return null;
        }
        try {
            File file = new File(location.toURI());
            return file.isFile() ? file : null;
        } catch (URISyntaxException e) {
            return null;
        } catch (IllegalArgumentException e) {
            return null;
        }
    }

    private static byte[] readAll(InputStream in) throws IOException {
        if (in == null) {
            return null;
        }
        try {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            byte[] buffer = new byte[8192];
            for (int n = in.read(buffer); n >= 0; n = in.read(buffer)) {
                bytes.write(buffer, 0, n);
            }
            return bytes.toByteArray();
        } finally {
            in.close();
        }
    }

    /** The name of the entry's folder, as the build wrote it beside the entry. */
    private static String digest(String entry) {
        byte[] text = resource(entry + DIGEST_SUFFIX);
        String digest = text == null ? "" : new String(text, StandardCharsets.US_ASCII).trim();
        if (digest.length() != DIGEST_LENGTH) {
            throw failure("the jar has no SHA-256 for " + entry + " in " + entry + DIGEST_SUFFIX, null);
        }
        for (int i = 0; i < digest.length(); i++) {
            if (Character.digit(digest.charAt(i), 16) < 0 || Character.isUpperCase(digest.charAt(i))) {
                throw failure(entry + DIGEST_SUFFIX + " is not a SHA-256", null);
            }
        }
        return digest;
    }

    /** Where the jar's copy of {@code file} for {@code entry} is, or would be, extracted. */
    static Path extractedPath(String platform, String file, String entry) {
        return cacheRoot().resolve(platform).resolve(digest(entry)).resolve(file);
    }

    /**
     * Returns the file that holds exactly {@code bytes}, in a folder named for their hash. A
     * file that differs is replaced through a fresh file and an atomic rename, so a JVM never
     * loads a half-written or foreign file, and JVMs starting together all find a whole one.
     */
    private static Path extract(String platform, String file, byte[] bytes, String digest) {
        Path root = cacheRoot();
        Path folder = root.resolve(platform).resolve(digest);
        Path target = folder.resolve(file);
        try {
            Path parent = root.getParent();
            if (parent != null) {
                Files.createDirectories(parent);
            }
            createPrivate(root);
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

    /** Whether the file itself, not a link, holds exactly {@code bytes}. */
    private static boolean holds(Path file, byte[] bytes) throws IOException {
        BasicFileAttributes attributes;
        try {
            attributes = Files.readAttributes(file, BasicFileAttributes.class,
                    LinkOption.NOFOLLOW_LINKS);
        } catch (IOException missing) {
            return false;
        }
        if (!attributes.isRegularFile() || attributes.size() != bytes.length) {
            return false;
        }
        InputStream in = new FileInputStream(file.toFile());
        try {
            byte[] buffer = new byte[8192];
            int at = 0;
            for (int n = in.read(buffer); n >= 0; n = in.read(buffer)) {
                for (int i = 0; i < n; i++) {
                    if (at >= bytes.length || buffer[i] != bytes[at++]) {
                        return false;
                    }
                }
            }
            return at == bytes.length;
        } finally {
            in.close();
        }
    }

    /** The folder named by {@link #FOLDER_PROPERTY}, or the user's own cache folder, made absolute. */
    static Path cacheRoot() {
        String chosen = System.getProperty(FOLDER_PROPERTY);
        if (chosen != null && !chosen.isEmpty()) {
            return Paths.get(chosen).toAbsolutePath();
        }
        Path home = Paths.get(System.getProperty("user.home")).toAbsolutePath();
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
            } catch (FileAlreadyExistsException raced) {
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

    /**
     * JDK 24 and later refuse native code to callers not granted native access: the error says
     * which flag grants it, for the module path or for the class path.
     */
    private static Error denied(RuntimeException e) {
        if (!ILLEGAL_CALLER.equals(e.getClass().getName())) {
            throw e;
        }
        String grant = moduleName() != null
                ? "--enable-native-access=" + MODULE_NAME + " (our module on the module path)"
                : "--enable-native-access=ALL-UNNAMED (our jar on the class path), or"
                        + " \"Enable-Native-Access: ALL-UNNAMED\" in an executable jar's manifest";
        return failure("native access is denied to " + MODULE_NAME + ": start Java with " + grant, e);
    }

    /** This class's module's name, or null in the unnamed module or before Java 9. */
    private static String moduleName() {
        try {
            Object module = Class.class.getMethod("getModule").invoke(NativeLoader.class);
            return (String) module.getClass().getMethod("getName").invoke(module);
        } catch (ReflectiveOperationException e) {
            return null;
        }
    }

    static String join(List<String> parts, String separator) {
        StringBuilder joined = new StringBuilder();
        for (String part : parts) {
            if (joined.length() > 0) {
                joined.append(separator);
            }
            joined.append(part);
        }
        return joined.toString();
    }

    private static UnsatisfiedLinkError failure(String message, Throwable cause) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message);
        if (cause != null) {
            error.initCause(cause);
        }
        return error;
    }
}
