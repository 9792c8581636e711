package com.kelvra.natives;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.URL;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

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
    private static final Set<PosixFilePermission> OWNER_ONLY = new HashSet<PosixFilePermission>(
            Arrays.asList(PosixFilePermission.OWNER_READ, PosixFilePermission.OWNER_WRITE,
                    PosixFilePermission.OWNER_EXECUTE));
    static final int DIGEST_LENGTH = 64;
    /** How many copies of one library a folder holds, for that many class loaders at once. */
    static final int COPIES = 8;
    /** After each, every copy is tried again. */
    private static final long[] COLLECTION_WAITS_MS = {10, 40, 160, 640};
    /** The JVM's words when a library file is another class loader's. */
    private static final String HELD_ELSEWHERE = "in another classloader";
    private static final String ONE_LOADER = "A JVM gives a library file to one class loader"
            + " only: load our classes through one class loader that all its users share";
    static final String WHAT_TO_DO = "Name a folder where this user may write and run code"
            + " with -D" + FOLDER_PROPERTY + "=<folder>; a library on java.library.path is tried"
            + " first, and is never extracted";
    private static final String POSIX_LOAD_HINT = "The file system may not allow running code"
            + " there (mounted noexec?). " + WHAT_TO_DO;
    private static final String WINDOWS_LOAD_HINT = "A code-integrity policy (Windows Defender"
            + " Application Control, AppLocker) or antivirus may block unsigned DLLs: sign the DLL"
            + " and ship it on java.library.path, where nothing is written at run time, as the"
            + " README's \"Inside a signed Windows application\" describes";
    private static final String DARWIN_LOAD_HINT = "A hardened-runtime application loads only"
            + " libraries signed by its own team (library validation), unless it is entitled"
            + " otherwise: sign the library as the README's \"Inside a signed Mac application\""
            + " describes, or ship it signed on java.library.path";
    /** The first bytes are compared in short runs, the rest in long ones. */
    private static final int SHORT_RUN = 16;
    private static final int SHORT_RUNS_END = 4096;
    private static final int LONG_RUN = 4096;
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
            byte[][] found = resources(entry, entry + DIGEST_SUFFIX);
            if (found[0] != null) {
                LOADED.put(name, loadCopy(platform, file, found[0], digest(entry, found[1]))
                        .toString());
                return;
            }
        }
        if (heldElsewhere(notOnPath)) {
            throw failure("cannot load " + name + ": another class loader in this JVM holds the "
                    + "library on java.library.path, and the jar has no copy of it for " + platform
                    + " (" + join(entries, " or ") + "). " + ONE_LOADER, notOnPath);
        }
        UnsatisfiedLinkError missing = new UnsatisfiedLinkError("no library " + name
                + " for platform " + platform + ": not on java.library.path, and the jar has no "
                + join(entries, " or "));
        missing.initCause(notOnPath);
        throw missing;
    }

    /**
     * Loads the first copy of the jar's bytes that no other class loader in this JVM holds: a
     * JVM gives a library file to one class loader only. When every copy is held, a collection
     * may free those of class loaders that are gone.
     */
    private static Path loadCopy(String platform, String file, byte[] bytes, String digest) {
        Path root = cacheRoot(platform, file);
        // The hash alone names the bytes, whatever their platform.
        Path folder = root.resolve(digest);
        for (int round = 0; round <= COLLECTION_WAITS_MS.length; round++) {
            if (round > 0) {
                awaitCollection(COLLECTION_WAITS_MS[round - 1]);
            }
            for (int copy = 0; copy < COPIES; copy++) {
                Path extracted = extract(file, bytes, root, folder, copy);
                try {
                    System.load(extracted.toString());
                    return extracted;
                } catch (UnsatisfiedLinkError e) {
                    if (!heldElsewhere(e)) {
                        throw failure("cannot load " + extracted + ": " + systemWords(e, extracted)
                                + ". " + loadHint(platform), e);
                    }
                } catch (RuntimeException e) {
                    throw denied(e);
                }
            }
        }
        throw failure("cannot load " + file + ": other class loaders in this JVM hold all " + COPIES
                + " copies of it in " + folder + ". " + ONE_LOADER + ", or close the class"
                + " loaders that are done with it", null);
    }

    /** What most often keeps a library that was written from loading, on the platform. */
    static String loadHint(String platform) {
        if (platform.startsWith("win32-")) {
            return WINDOWS_LOAD_HINT;
        }
        return platform.startsWith("darwin-") ? DARWIN_LOAD_HINT : POSIX_LOAD_HINT;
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

    /** Whether the JVM refused a library file because another class loader holds it. */
    private static boolean heldElsewhere(UnsatisfiedLinkError e) {
        String message = e.getMessage();
        return message != null && message.contains(HELD_ELSEWHERE);
    }

    /** Lets the JVM unload the libraries of class loaders that nothing uses any more. */
    private static void awaitCollection(long millis) {
        System.gc();
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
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

    /**
     * The file names a library may have in the jar: its platform's, and on macOS also .jnilib.
     * They follow the platform key, as the jar's folders do, and are the system's own there; so
     * a JVM told it runs on another platform, as the tests of the Windows entries are, looks for
     * that platform's file.
     */
    static List<String> fileNames(String name, String platform) {
        List<String> names = new ArrayList<String>();
        if (platform.startsWith("win32-")) {
            names.add(name + ".dll");
        } else if (platform.startsWith("darwin-")) {
            names.add("lib" + name + ".dylib");
            names.add("lib" + name + ".jnilib");
        } else {
            names.add(System.mapLibraryName(name));
        }
        return names;
    }

    /** The entries' bytes, each null where the jar has no such entry, read in one opening. */
    static byte[][] resources(String... entries) {
        byte[][] found = new byte[entries.length][];
        File jar = ownJar();
        try {
            if (jar == null) {
                // A folder of classes, or a runtime image made by jlink.
                for (int i = 0; i < entries.length; i++) {
                    found[i] = readAll(NativeLoader.class.getResourceAsStream("/" + entries[i]), -1);
                }
                return found;
            }
            // As a zip file: a jar's manifest and versions do not matter for these entries.
            ZipFile file = new ZipFile(jar);
            try {
                for (int i = 0; i < entries.length; i++) {
                    ZipEntry entry = file.getEntry(entries[i]);
                    found[i] = entry == null ? null
                            : readAll(file.getInputStream(entry), entry.getSize());
                }
            } finally {
                file.close();
            }
            return found;
        } catch (IOException e) {
            throw failure("cannot read " + join(Arrays.asList(entries), " and ") + " from "
                    + (jar == null ? "the classes" : jar), e);
        }
    }

    /** The jar this class came from, read directly rather than through jar URLs; null if none. */
    private static File ownJar() {
        CodeSource source = NativeLoader.class.getProtectionDomain().getCodeSource();
        URL location = source == null ? null : source.getLocation();
        if (location == null || !"file".equals(location.getProtocol())) {
            return null;
        }
        // A path with escapes, such as a blank, is read through the class loader instead.
        String path = location.getPath();
        File file = new File(path);
        return path.indexOf('%') < 0 && file.isFile() ? file : null;
    }

    /** All of the stream, of {@code size} bytes where that is known (not -1). */
    private static byte[] readAll(InputStream in, long size) throws IOException {
        if (in == null) {
            return null;
        }
        try {
            if (size >= 0 && size <= Integer.MAX_VALUE) {
                byte[] exact = readExactly(in, (int) size);
                if (exact == null) {
                    throw new IOException("the entry is not of the size the jar gives");
                }
                return exact;
            }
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

    /** The stream's bytes when it holds exactly {@code size} of them, else null. */
    private static byte[] readExactly(InputStream in, int size) throws IOException {
        byte[] exact = new byte[size];
        int at = 0;
        for (int n = 0; n >= 0 && at < size; n = in.read(exact, at, size - at)) {
            at += n;
        }
        return at == size && in.read() < 0 ? exact : null;
    }

    /** The name of the entry's folder: the SHA-256 the build wrote beside it, in lower-case hex. */
    private static String digest(String entry, byte[] text) {
        int length = text == null ? 0 : text.length;
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
            length--;
        }
        if (length != DIGEST_LENGTH) {
            throw failure("the jar has no SHA-256 for " + entry + " in " + entry + DIGEST_SUFFIX, null);
        }
        StringBuilder digest = new StringBuilder(DIGEST_LENGTH);
        for (int i = 0; i < DIGEST_LENGTH; i++) {
            char c = (char) text[i];
            if (!(c >= '0' && c <= '9' || c >= 'a' && c <= 'f')) {
                throw failure(entry + DIGEST_SUFFIX + " is not a SHA-256 in lower-case hex", null);
            }
            digest.append(c);
        }
        return digest.toString();
    }

    /** Where the jar's copy of {@code file} for {@code entry} is, or would be, extracted. */
    static Path extractedPath(String platform, String file, String entry) {
        return cacheRoot(platform, file).resolve(digest(entry, resources(entry + DIGEST_SUFFIX)[0]))
                .resolve(file);
    }

    /**
     * Returns the file of copy {@code copy} that holds exactly {@code bytes}, in the folder named
     * for their hash: the first copy in the folder itself, the others in its subfolders. A file
     * that differs is replaced through a fresh file and an atomic rename, so a JVM never loads a
     * half-written or foreign file, and JVMs starting together all find a whole one.
     */
    private static Path extract(String file, byte[] bytes, Path root, Path folder, int copy) {
        Path copyFolder = copy == 0 ? folder : folder.resolve(Integer.toString(copy));
        Path target = copyFolder.resolve(file);
        try {
            String user = posixUser();
            if (copy == 0) {
                privateFolder(root, user);
                privateFolder(folder, user);
            } else {
                // Every round of copies begins at copy 0, which has just checked the folders above.
                privateFolder(copyFolder, user);
            }
            return holds(target, bytes) ? target : Placement.place(target, bytes);
        } catch (IOException e) {
            throw failure("cannot extract " + file + " into " + copyFolder + ": " + reason(e)
                    + ". " + WHAT_TO_DO, e);
        }
    }

    /** What went wrong with a file, in words a user can act on. */
    private static String reason(IOException e) {
        if (e instanceof AccessDeniedException) {
            return "no permission to create or write " + ((AccessDeniedException) e).getFile();
        }
        if (e instanceof FileSystemException && ((FileSystemException) e).getReason() != null) {
            FileSystemException failed = (FileSystemException) e;
            return failed.getFile() + ": " + failed.getReason();
        }
        return e.getMessage() != null ? e.getMessage() : e.toString();
    }

    /** Whether the file itself, not a link, holds exactly {@code bytes}. */
    static boolean holds(Path file, byte[] bytes) throws IOException {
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
            byte[] held = readExactly(in, bytes.length);
            return held != null && same(held, bytes);
        } finally {
            in.close();
        }
    }

    /**
     * Whether the arrays, of one length, are equal. A fresh JVM interprets one pass over a
     * library's bytes for milliseconds; a short loop called for many short runs is compiled
     * after a hundred or so calls, and then takes the long runs.
     */
    private static boolean same(byte[] a, byte[] b) {
        for (int from = 0, to; from < a.length; from = to) {
            to = Math.min(a.length, from + (from < SHORT_RUNS_END ? SHORT_RUN : LONG_RUN));
            if (!same(a, b, from, to)) {
                return false;
            }
        }
        return true;
    }

    private static boolean same(byte[] a, byte[] b, int from, int to) {
        for (int i = from; i < to; i++) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }

    /**
     * The folder named by {@link #FOLDER_PROPERTY}, or the user's own cache folder, made absolute.
     * A value that is not plainly usable is checked in full first, and refused where no path in
     * it could be handed to the system.
     */
    static Path cacheRoot(String platform, String file) {
        String property = FOLDER_PROPERTY;
        String value = System.getProperty(property);
        String below = "";
        // Empty counts as unset, as launchers that always pass the option leave it.
        if (value == null || value.isEmpty()) {
            property = FolderCheck.HOME_PROPERTY;
            value = System.getProperty(property);
            String separator = File.separator;
            below = separator + (platform.startsWith("win32-") ? "AppData" + separator + "Local"
                    : platform.startsWith("darwin-") ? "Library" + separator + "Caches" : ".cache")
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
    private static String posixUser() {
        return File.separatorChar == '\\' ? null : System.getProperty("user.name");
    }

    /**
     * Creates the folder, or takes it as it is only when it is the user's own and nobody else's.
     * Without POSIX owners (Windows), the folder inherits the access list of the user's profile.
     */
    private static void privateFolder(Path folder, String user) throws IOException {
        if (user == null) {
            Files.createDirectories(folder);
            return;
        }
        // java.io's look spares the exception nio makes of a missing folder; a dangling link
        // it misses is refused below, as a link.
        PosixFileAttributes attributes = folder.toFile().exists() ? posixAttributes(folder) : null;
        if (attributes == null) {
            Placement.createFolder(folder, OWNER_ONLY);
            attributes = posixAttributes(folder);
        }
        if (attributes == null || !attributes.isDirectory()) {
            throw new IOException(folder + " is not a folder");
        }
        String owner = attributes.owner().getName();
        if (!owner.equals(user)) {
            throw new IOException(folder + " belongs to " + owner + ", not to " + user);
        }
        if (!attributes.permissions().equals(OWNER_ONLY)) {
            Files.getFileAttributeView(folder, PosixFileAttributeView.class,
                    LinkOption.NOFOLLOW_LINKS).setPermissions(OWNER_ONLY);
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

    static UnsatisfiedLinkError failure(String message, Throwable cause) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message);
        if (cause != null) {
            error.initCause(cause);
        }
        return error;
    }
}
