package com.kelvra.natives;

import com.kelvra.voskar.Platform;
import com.kelvra.voskar.Quimbar;
import java.io.File;
import java.io.PrintStream;
import java.util.ArrayList;
import java.util.List;

/**
 * {@code java -jar kelvra-native-<version>.jar}: says what the jar holds for this machine and
 * where each library would load from, then loads them and shows that they work.
 */
public final class SelfCheck {
    private static final String HELP = "usage: java -jar kelvra-native-<version>.jar [--help]\n"
            + "Prints the version, this machine's platform key and, for each library, the entries\n"
            + "the jar holds for this platform and where the library would load from. Then loads\n"
            + "each library this platform has and shows that it works: voskar's size table and\n"
            + "serial number; for pixaron only that it loaded, since calling it would change the\n"
            + "display mode, with each step of each load as -Dkelvra.native.debug=true prints it.\n"
            + "Exits 0 when every library this platform has loads, and 1 otherwise\n"
            + "(also when the platform has none, or a library's file on a library path does not\n"
            + "load, even where the jar's copy then does), with the reason.";
    private static final String[][] LIBRARIES = {
        {"voskar", "com.kelvra.voskar.Platform"},
        {"pixaron", "com.kelvra.tessaron.resolution.Pixaron"},
    };

    private SelfCheck() {}

    public static void main(String[] args) {
        if (args.length == 1 && (args[0].equals("--help") || args[0].equals("-h"))) {
            System.out.println(HELP);
            return;
        }
        if (args.length != 0) {
            System.err.println(HELP);
            System.exit(2);
        }
        System.exit(check(System.out));
    }

    static int check(PrintStream out) {
        String version = NativeLoader.class.getPackage().getImplementationVersion();
        String platform = Platforms.current();
        out.println("kelvra-native " + (version == null ? "(no version: not run from its jar)" : version));
        out.println("platform: " + platform);
        List<String> present = new ArrayList<String>();
        for (String[] library : LIBRARIES) {
            if (describe(out, library[0], platform)) {
                present.add(library[0]);
            }
        }
        if (present.isEmpty()) {
            out.println("FAILED: nothing to load: the jar has no library for " + platform
                    + ", and none is on java.library.path");
            return 1;
        }
        int failed = 0;
        // Each step of each load, as -Dkelvra.native.debug=true prints it.
        Trace.to(out);
        for (String[] library : LIBRARIES) {
            if (present.contains(library[0]) && !works(out, library[0], library[1])) {
                failed++;
            }
        }
        out.println(failed == 0 ? "OK: every library for " + platform + " loads"
                : "FAILED: " + failed + " of " + present.size() + " libraries do not load");
        return failed == 0 ? 0 : 1;
    }

    /** Prints the entries and where the library would load from; true when it is somewhere. */
    private static boolean describe(PrintStream out, String name, String platform) {
        out.println(name + ":");
        File onPath = LibraryPath.find(name, platform);
        for (File planted : LibraryPath.passedOver(name, platform)) {
            out.println("  passed over: " + planted + ", which java.library.path reaches only by a"
                    + " relative entry: name its folder by an absolute path");
        }
        List<String> entries = new ArrayList<String>();
        for (String file : Platforms.fileNames(name, platform)) {
            if (JarContents.read(platform + "/" + file)[0] != null) {
                entries.add(platform + "/" + file);
            }
        }
        out.println("  in the jar: "
                + (entries.isEmpty() ? "nothing for " + platform : Failures.join(entries, ", ")));
        if (onPath != null) {
            out.println("  loads from " + LibraryPath.property(onPath) + ": " + onPath);
            return true;
        }
        if (!entries.isEmpty()) {
            String entry = entries.get(0);
            try {
                String digest = JarContents.digest(entry,
                        JarContents.read(entry + JarContents.DIGEST_SUFFIX)[0]);
                out.println("  loads from the extracted file: " + Copies.first(platform,
                        entry.substring(platform.length() + 1), digest));
            } catch (UnsatisfiedLinkError e) {
                out.println("  loads from nowhere: " + e.getMessage());
            }
            return true;
        }
        out.println("  loads from nowhere: not on java.library.path, and the jar has none for "
                + platform);
        return false;
    }

    private static boolean works(PrintStream out, String name, String className) {
        try {
            Class.forName(className, true, SelfCheck.class.getClassLoader());
            out.println(name + " loaded from " + NativeLoader.loadedFrom(name));
            // A file on the library path that does not load is the setup's fault, even where the
            // jar's copy then loads in its place.
            String pathFailure = NativeLoader.pathFailure(name);
            if (pathFailure != null) {
                out.println(name + " FAILED: " + pathFailure + "; the jar's copy loaded in its place");
            }
            if (name.equals("voskar")) {
                StringBuilder sizes = new StringBuilder("  sizes:");
                for (int code = 0; code < 4; code++) {
                    sizes.append(' ').append(code).append('=').append(Platform.sizeof(code));
                }
                out.println(sizes);
                out.flush();
                out.println("  serial: \"" + Quimbar.getQuimbar() + "\"");
            }
            return pathFailure == null;
        } catch (ClassNotFoundException e) {
            out.println(name + " FAILED: the jar has no class " + className);
        } catch (LinkageError e) {
            Throwable reason = e instanceof ExceptionInInitializerError && e.getCause() != null
                    ? e.getCause() : e;
            out.println(name + " FAILED: " + reason);
        }
        return false;
    }
}
