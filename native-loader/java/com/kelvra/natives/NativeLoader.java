package com.kelvra.natives;

import java.io.File;
import java.util.HashMap;
import java.util.Locale;
import java.util.Map;

/**
 * Loads a native library of this jar. A library in an absolute folder of the JDK's own library
 * path or of {@code java.library.path} wins, never one that a relative entry such as {@code .}
 * reaches; otherwise, or where that file does not load, the jar's copy for the running platform
 * is extracted into a folder private to the user, checked against the jar's bytes before every
 * load, and loaded from there.
 */
public final class NativeLoader {
    /** Names the folder to extract into, in place of the user's cache folder. */
    public static final String FOLDER_PROPERTY = Failures.FOLDER_PROPERTY;
    /** Each library loaded, with where it came from. */
    private static final Map<String, String> LOADED = new HashMap<String, String>();
    /** Each library whose file on a library path did not load, with that file and why. */
    private static final Map<String, String> PATH_FAILED = new HashMap<String, String>();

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
        long start = System.nanoTime();
        String platform = Platforms.current();
        if (Trace.on) {
            Trace.line("load " + name + " for platform " + platform + " (os.name "
                    + System.getProperty("os.name") + ", os.arch " + System.getProperty("os.arch")
                    + "), by kelvra-native " + JarContents.version()
                    + " in " + NativeLoader.class.getClassLoader());
        }
        try {
            loadFrom(name, platform, start);
        } catch (UnsatisfiedLinkError e) {
            if (Trace.on) {
                Trace.line("failed: " + e.getMessage());
            }
            throw e;
        }
    }

    private static void loadFrom(String name, String platform, long start) {
        UnsatisfiedLinkError notOnPath = null;
        File onPath = LibraryPath.find(name, platform);
        if (onPath != null) {
            try {
                System.load(onPath.getPath());
                LOADED.put(name, LibraryPath.property(onPath));
                loaded(name, onPath.toString(), start);
                return;
            } catch (UnsatisfiedLinkError e) {
                String why = Failures.systemWords(e, onPath.getPath());
                if (Trace.on) {
                    Trace.line(onPath + " did not load, so the jar's copy is tried: " + why);
                }
                PATH_FAILED.put(name, onPath + " did not load: " + why + ". "
                        + Failures.loadHint(platform, why, onPath));
                notOnPath = e;
            } catch (RuntimeException e) {
                throw Failures.denied(e);
            }
        }
        String[] files = Platforms.fileNames(name, platform);
        for (String file : files) {
            String entry = platform + "/" + file;
            byte[][] found = JarContents.read(entry, entry + JarContents.DIGEST_SUFFIX);
            if (found[0] != null) {
                String digest = JarContents.digest(entry, found[1]);
                String copy;
                try {
                    copy = Copies.load(platform, file, found[0], digest).toString();
                } catch (UnsatisfiedLinkError e) {
                    throw notOnPath == null ? e : Failures.bothFailed(e, onPath, notOnPath);
                }
                LOADED.put(name, copy);
                loaded(name, copy, start);
                return;
            }
        }
        throw Failures.notInJar(name, platform, files,
                notOnPath != null && Copies.heldElsewhere(notOnPath), onPath, notOnPath,
                LibraryPath.passedOver(name, platform));
    }

    private static void loaded(String name, String file, long start) {
        if (Trace.on) {
            Trace.line("loaded " + name + " from " + file + " in "
                    + String.format(Locale.ROOT, "%.2f ms", (System.nanoTime() - start) / 1e6));
        }
    }

    /** Where the library {@code name} was loaded from, or null when it was not. */
    static synchronized String loadedFrom(String name) {
        return LOADED.get(name);
    }

    /** The file on a library path that did not load for {@code name}, and why; or null. */
    static synchronized String pathFailure(String name) {
        return PATH_FAILED.get(name);
    }
}
