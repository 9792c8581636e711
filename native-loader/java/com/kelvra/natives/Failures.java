package com.kelvra.natives;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * How the loader fails: an {@link UnsatisfiedLinkError} whose message says what went wrong in
 * words a user can act on, and what to do, for the platform at hand.
 */
final class Failures {
    /** Names the folder to extract into, in place of the user's cache folder. */
    static final String FOLDER_PROPERTY = "kelvra.native.dir";
    static final String WHAT_TO_DO = "Name a folder where this user may write and run code"
            + " with -D" + FOLDER_PROPERTY + "=<folder>; a library on java.library.path is tried"
            + " first, and is never extracted";
    static final String ONE_LOADER = "A JVM gives a library file to one class loader"
            + " only: load our classes through one class loader that all its users share";
    private static final String MODULE_NAME = "com.kelvra.natives";
    private static final String ILLEGAL_CALLER = "java.lang.IllegalCallerException";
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

    // The loaders' own words, and the JVM's note beside them, on Linux and macOS.
    private static final String LINUX_NOT_MAPPED = "failed to map segment from shared object";
    private static final String LINUX_OTHER_CLASS = "wrong ELF class";
    private static final String LINUX_OTHER_ARCHITECTURE = "(Possible cause: can't load ";
    private static final Pattern LINUX_MISSING = Pattern.compile(
            "(?:^|: )([^:]+): cannot open shared object file: No such file or directory");
    private static final Pattern DARWIN_MISSING = Pattern.compile("Library not loaded: '?([^'\\s]+)");
    private static final Pattern DARWIN_OTHER_ARCHITECTURE = Pattern.compile(
            "incompatible architecture|mach-o file, but is an incompatible");
    private static final Pattern DARWIN_SIGNATURE = Pattern.compile(
            "code signature|different Team IDs|library load disallowed by system policy");

    private Failures() {}

    static UnsatisfiedLinkError failure(String message, Throwable cause) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message);
        if (cause != null) {
            error.initCause(cause);
        }
        return error;
    }

    /**
     * The failure of a load that found the library neither on a library path nor among the
     * jar's {@code files} for the platform; {@code heldElsewhere} when the library path's file
     * is another class loader's; {@code onPath} the library path's file that did not load,
     * {@code passedOver} those that a relative entry reached.
     */
    static UnsatisfiedLinkError notInJar(String name, String platform, String[] files,
            boolean heldElsewhere, File onPath, UnsatisfiedLinkError notOnPath,
            List<File> passedOver) {
        List<String> entries = new ArrayList<String>();
        for (String file : files) {
            entries.add(platform + "/" + file);
        }
        String tried = join(entries, " or ");
        if (heldElsewhere) {
            return failure("cannot load " + name + ": another class loader in this JVM holds the"
                    + " library on java.library.path, and the jar has no copy of it for " + platform
                    + " (" + tried + "). " + ONE_LOADER, notOnPath);
        }
        List<String> planted = new ArrayList<String>();
        for (File file : passedOver) {
            planted.add(file.getPath());
        }
        String path = onPath != null
                ? onPath + " did not load (" + systemWords(notOnPath, onPath.getPath()) + ")"
                : !planted.isEmpty() ? "passed over " + join(planted, ", ") + ", which"
                        + " java.library.path reaches only by a relative entry (name its folder by"
                        + " an absolute path)"
                : "not on java.library.path";
        return failure("no library " + name + " for platform " + platform + ": " + path
                + ", and the jar has no " + tried, notOnPath);
    }

    /** The failure of the jar's copy, after the library path's file also failed to load. */
    static UnsatisfiedLinkError bothFailed(UnsatisfiedLinkError copy, File onPath,
            UnsatisfiedLinkError notOnPath) {
        UnsatisfiedLinkError both = failure(copy.getMessage() + "; before it, " + onPath
                + " on the library path did not load either: "
                + systemWords(notOnPath, onPath.getPath()), copy);
        both.addSuppressed(notOnPath);
        return both;
    }

    /**
     * The failure of a step that another program stood in the way of until the loader stopped
     * waiting, {@code waited} later.
     */
    static UnsatisfiedLinkError held(String what, Path file, String why, String waited,
            Throwable cause) {
        return failure("cannot " + what + " " + file + ": " + why + ", and still after "
                + waited + ": another program holds it, most often an antivirus"
                + " scanning a new file. Start the application again once the scan is done, or"
                + " have the scanner trust " + file.getParent() + "; a library on"
                + " java.library.path, installed with the application, is never written at run"
                + " time", cause);
    }

    /** The failure of a load whose copy was gone each of the {@code loads} times it was written. */
    static UnsatisfiedLinkError quarantined(Path file, int loads, String waited, Throwable cause) {
        return failure("cannot load " + file + ": it was removed or changed each time after it"
                + " was written (" + loads + " times in " + waited + "), as an antivirus that"
                + " quarantines it does;"
                + " no wait outlasts that. Sign the library and ship it on java.library.path,"
                + " where nothing is written at run time (the README's \"Inside a signed Windows"
                + " application\"), or have the antivirus trust " + file.getParent(), cause);
    }

    /** The system's reason for a failed load, without the file's name, which it repeats. */
    static String systemWords(UnsatisfiedLinkError e, String file) {
        String words = String.valueOf(e.getMessage());
        String named = file + ": ";
        while (words.startsWith(named)) {
            words = words.substring(named.length());
        }
        return words;
    }

    /**
     * What to do about a library that the system refused, told by the system's {@code words}
     * where they are English and fixed (Linux's and macOS's loaders, and the JVM's note beside
     * them); on Windows, whose words are in the user's language, what most often keeps a
     * written DLL from loading. {@code file} is the file refused, whose header names its
     * architecture.
     */
    static String loadHint(String platform, String words, File file) {
        if (Platforms.windows(platform)) {
            return WINDOWS_LOAD_HINT;
        }
        if (words.contains(LINUX_OTHER_ARCHITECTURE) || words.contains(LINUX_OTHER_CLASS)
                || DARWIN_OTHER_ARCHITECTURE.matcher(words).find()) {
            return "The file is for " + machine(file) + ", and this JVM runs on "
                    + System.getProperty("os.arch") + ": use a library built for " + platform
                    + ", or a JVM of the file's architecture";
        }
        Matcher missing = (Platforms.darwin(platform) ? DARWIN_MISSING : LINUX_MISSING).matcher(words);
        if (missing.find() && !missing.group(1).equals(file.getPath())) {
            return "It needs " + missing.group(1) + ", which the system does not find: install"
                    + " it, or put it where the system looks for libraries";
        }
        if (words.contains(LINUX_NOT_MAPPED)) {
            return POSIX_LOAD_HINT;
        }
        if (DARWIN_SIGNATURE.matcher(words).find()) {
            return DARWIN_LOAD_HINT;
        }
        return WHAT_TO_DO;
    }

    /** What went wrong with a file, in words a user can act on. */
    static String reason(IOException e) {
        if (e instanceof AccessDeniedException) {
            return "no permission to create or write " + ((AccessDeniedException) e).getFile();
        }
        if (e instanceof FileSystemException && ((FileSystemException) e).getReason() != null) {
            FileSystemException failed = (FileSystemException) e;
            return failed.getFile() + ": " + failed.getReason();
        }
        return e.getMessage() != null ? e.getMessage() : e.toString();
    }

    /**
     * JDK 24 and later refuse native code to callers not granted native access: the error says
     * which flag grants it, for the module path or for the class path. Anything else is thrown
     * as it is.
     */
    static Error denied(RuntimeException e) {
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
            Object module = Class.class.getMethod("getModule").invoke(Failures.class);
            return (String) module.getClass().getMethod("getName").invoke(module);
        } catch (ReflectiveOperationException e) {
            return null;
        }
    }

    /**
     * The machine that a library file is for, as its header names it (ELF or Mach-O), or
     * what is known of it where the header names none that this knows.
     */
    static String machine(File file) {
        byte[] head = new byte[64];
        int read = 0;
        try {
            InputStream in = new FileInputStream(file);
            try {
                for (int n; read < head.length && (n = in.read(head, read, head.length - read)) > 0;) {
                    read += n;
                }
            } finally {
                in.close();
            }
        } catch (IOException e) {
            return "an architecture that cannot be read (" + e.getMessage() + ")";
        }
        if (read >= 20 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
            int machine = head[5] == 2 ? (head[18] & 0xff) << 8 | head[19] & 0xff
                    : (head[19] & 0xff) << 8 | head[18] & 0xff;
            String bits = head[4] == 1 ? "32-bit" : "64-bit";
            return machine == 3 ? "x86 (32-bit)" : machine == 62 ? "x86-64" : machine == 183 ? "aarch64"
                    : machine == 40 ? "arm (32-bit)" : "ELF machine " + machine + " (" + bits + ")";
        }
        if (read >= 8 && (head[0] & 0xff) == 0xcf && (head[1] & 0xff) == 0xfa
                && (head[2] & 0xff) == 0xed && (head[3] & 0xff) == 0xfe) {
            int cpu = (head[7] & 0xff) << 24 | (head[6] & 0xff) << 16 | (head[5] & 0xff) << 8
                    | head[4] & 0xff;
            return cpu == 0x01000007 ? "x86-64" : cpu == 0x0100000c ? "aarch64" : "Mach-O CPU " + cpu;
        }
        if (read >= 8 && (head[0] & 0xff) == 0xca && (head[1] & 0xff) == 0xfe
                && (head[2] & 0xff) == 0xba && (head[3] & 0xff) == 0xbe) {
            return "the architectures of a universal file";
        }
        return "no architecture its header names";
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
}
