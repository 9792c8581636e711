package com.kelvra.natives;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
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

    /**
     * The machine that a library file is for, as its header names it (ELF, Mach-O or PE), or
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
