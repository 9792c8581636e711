package com.kelvra.natives;

import java.util.Locale;

/** The platform's key, {@code <os>-<arch>}, under which the jar keeps its libraries, and their names. */
final class Platforms {
    private static final String WINDOWS = "win32";
    private static final String DARWIN = "darwin";

    private Platforms() {}

    /** Whether the key is a Windows platform's. */
    static boolean windows(String platform) {
        return platform.startsWith(WINDOWS + "-");
    }

    /** Whether the key is a macOS platform's. */
    static boolean darwin(String platform) {
        return platform.startsWith(DARWIN + "-");
    }

    /** The running platform's key. */
    static String current() {
        return key(System.getProperty("os.name"), System.getProperty("os.arch"));
    }

    /** The key of the platform that the JVM's {@code os.name} and {@code os.arch} describe. */
    static String key(String osName, String osArch) {
        String os = osName.toLowerCase(Locale.ROOT);
        if (os.startsWith("windows")) {
            os = WINDOWS;
        } else if (os.startsWith("mac") || os.startsWith("darwin")) {
            os = DARWIN;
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
    static String[] fileNames(String name, String platform) {
        if (windows(platform)) {
            return new String[] {name + ".dll"};
        }
        if (darwin(platform)) {
            return new String[] {"lib" + name + ".dylib", "lib" + name + ".jnilib"};
        }
        return new String[] {System.mapLibraryName(name)};
    }
}
