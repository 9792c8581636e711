package com.kelvra.natives;

import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * The library file that a load takes before the jar's copy, as {@code System.loadLibrary} finds
 * one: in the JDK's own folder, {@code sun.boot.library.path} (a jlink or jpackage image's
 * {@code lib/}), then on {@code java.library.path}; but only in a folder that the path names by
 * an absolute path. The JDK's own default path ends with {@code .} on Windows and macOS, and on
 * Windows holds every folder of {@code PATH}; a relative entry, {@code .} or an empty one names
 * a folder by the working directory, which is often wherever the user started the application
 * (Downloads), so a library planted there would win over the jar's checked copy.
 */
final class LibraryPath {
    static final String BOOT = "sun.boot.library.path";
    static final String PATH = "java.library.path";
    private static final String[] SEARCHED = {BOOT, PATH};

    private LibraryPath() {}

    /** The first file of the library in an absolute folder of either path, or null. */
    static File find(String name, String platform) {
        String[] files = Platforms.fileNames(name, platform);
        for (String property : SEARCHED) {
            for (String folder : entriesOf(property)) {
                if (!new File(folder).isAbsolute()) {
                    continue;
                }
                for (String file : files) {
                    File found = new File(folder, file);
                    if (found.isFile()) {
                        if (Trace.on) {
                            Trace.line(property + ": " + found);
                        }
                        return found;
                    }
                }
            }
            if (Trace.on) {
                traceNone(property, files);
            }
        }
        if (Trace.on) {
            for (File planted : passedOver(name, platform)) {
                Trace.line(PATH + ": passed over " + planted + ", reached by a relative entry");
            }
        }
        return null;
    }

    /** The trace's line of a path that holds none of the files: its folders, absolute or not. */
    private static void traceNone(String property, String[] files) {
        List<String> absolute = new ArrayList<String>();
        List<String> relative = new ArrayList<String>();
        for (String folder : entriesOf(property)) {
            if (new File(folder).isAbsolute()) {
                absolute.add(folder);
            } else {
                relative.add("\"" + folder + "\"");
            }
        }
        Trace.line(property + ": no " + Failures.join(Arrays.asList(files), " or ")
                + (absolute.isEmpty() ? ", as it names no absolute folder"
                        : " in its absolute folders: " + Failures.join(absolute, ", "))
                + (relative.isEmpty() ? "" : "; relative entries passed over: "
                        + Failures.join(relative, ", ")));
    }

    /** The path on which {@link #find} found the file: the JDK's own, or java.library.path. */
    static String property(File found) {
        for (String folder : entriesOf(BOOT)) {
            if (new File(folder).isAbsolute() && new File(folder).equals(found.getParentFile())) {
                return BOOT;
            }
        }
        return PATH;
    }

    /**
     * The library's files that relative entries of java.library.path reach, each once: a load
     * passes them over.
     */
    static List<File> passedOver(String name, String platform) {
        Set<File> found = new LinkedHashSet<File>();
        for (String folder : entriesOf(PATH)) {
            if (!new File(folder).isAbsolute()) {
                for (String file : Platforms.fileNames(name, platform)) {
                    // Named once however it is reached: "", "." and "./" are one folder.
                    String named = new File(folder.isEmpty() ? "." : folder).toPath().normalize().toString();
                    File planted = new File(named.isEmpty() ? "." : named, file);
                    if (planted.isFile()) {
                        found.add(planted);
                    }
                }
            }
        }
        return new ArrayList<File>(found);
    }

    /** The entries of the path that the property names, as this system's JDK reads them. */
    private static String[] entriesOf(String property) {
        return entries(System.getProperty(property, ""), File.pathSeparatorChar == ';');
    }

    /**
     * The path's entries as the JDK reads them: split at the separator, and on {@code windows}
     * with quotes removed, a separator within them part of the entry.
     */
    static String[] entries(String path, boolean windows) {
        char separator = windows ? ';' : ':';
        if (path.isEmpty()) {
            return new String[0];
        }
        if (!windows || path.indexOf('"') < 0) {
            return path.split(String.valueOf(separator), -1);
        }
        List<String> entries = new ArrayList<String>();
        StringBuilder entry = new StringBuilder();
        boolean quoted = false;
        for (int i = 0; i < path.length(); i++) {
            char c = path.charAt(i);
            if (windows && c == '"') {
                quoted = !quoted;
            } else if (c == separator && !quoted) {
                entries.add(entry.toString());
                entry.setLength(0);
            } else {
                entry.append(c);
            }
        }
        entries.add(entry.toString());
        return entries.toArray(new String[0]);
    }
}
