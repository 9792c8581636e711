package com.kelvra.natives;

import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The library file on {@code java.library.path} that a load takes before the jar's copy: only one
 * in a folder that the path names by an absolute path. The JDK's own default path ends with
 * {@code .} on Windows and macOS, and on Windows holds every folder of {@code PATH}; a relative
 * entry, {@code .} or an empty one names a folder by the working directory, which is often
 * wherever the user started the application (Downloads), so a library planted there would win
 * over the jar's checked copy.
 */
final class LibraryPath {
    private LibraryPath() {}

    /** The first file of the library in an absolute folder of java.library.path, or null. */
    static File find(String name, String platform) {
        String[] files = Platforms.fileNames(name, platform);
        int absolute = 0;
        for (String folder : entries()) {
            if (new File(folder).isAbsolute()) {
                absolute++;
                for (String file : files) {
                    File found = new File(folder, file);
                    if (found.isFile()) {
                        if (Trace.on) {
                            Trace.line("java.library.path: " + found);
                        }
                        return found;
                    }
                }
            }
        }
        if (Trace.on) {
            List<String> relative = new ArrayList<String>();
            for (String folder : entries()) {
                if (!new File(folder).isAbsolute()) {
                    relative.add("\"" + folder + "\"");
                }
            }
            Trace.line("java.library.path: no " + Failures.join(Arrays.asList(files), " or ")
                    + " in the absolute folders it names (" + absolute + ")"
                    + (relative.isEmpty() ? "" : "; relative entries passed over: "
                            + Failures.join(relative, ", ")));
            for (File planted : passedOver(name, platform)) {
                Trace.line("java.library.path: passed over " + planted
                        + ", reached by a relative entry");
            }
        }
        return null;
    }

    /** The library's files that relative entries of java.library.path reach: a load passes them over. */
    static List<File> passedOver(String name, String platform) {
        List<File> found = new ArrayList<File>();
        for (String folder : entries()) {
            if (!new File(folder).isAbsolute()) {
                for (String file : Platforms.fileNames(name, platform)) {
                    File planted = new File(folder.isEmpty() ? "." : folder, file);
                    if (planted.isFile()) {
                        found.add(planted);
                    }
                }
            }
        }
        return found;
    }

    private static String[] entries() {
        return System.getProperty("java.library.path", "").split(File.pathSeparator, -1);
    }
}
