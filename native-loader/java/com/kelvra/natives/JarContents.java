package com.kelvra.natives;

import java.io.File;
import java.io.IOException;
import java.net.URI;
import java.net.URL;
import java.security.CodeSource;
import java.util.Arrays;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * The entries of the jar that these classes came from, however it was installed and whatever
 * becomes of its file once they are first read, and the SHA-256 that the build wrote beside each
 * library. Where the JDK's own class loaders took the classes from a jar file (the class path,
 * the module path, a plain URLClassLoader), it is opened when this class is first used and kept
 * open, as the JVM keeps it for the classes, so a file put in its place later is never read.
 * Anywhere else (an OSGi bundle, however installed, a folder of classes, a runtime image made by
 * jlink) the entries are read through the class loader that defined these classes, from where it
 * took them.
 */
final class JarContents {
    /** Beside each library in the jar: the SHA-256 of its bytes, its folder's name. */
    static final String DIGEST_SUFFIX = ".sha256";
    static final int DIGEST_LENGTH = 64;
    private static final File JAR_FILE = ownJar();
    private static final ZipFile JAR = open(JAR_FILE);

    private JarContents() {}

    /** The entries' bytes, each null where the jar has no such entry. */
    static byte[][] read(String... entries) {
        byte[][] found = new byte[entries.length][];
        try {
            for (int i = 0; i < entries.length; i++) {
                if (JAR == null) {
                    found[i] = Bytes.readAll(JarContents.class.getResourceAsStream("/" + entries[i]), -1);
                } else {
                    // As a zip file: a jar's manifest and versions do not matter for these entries.
                    ZipEntry entry = JAR.getEntry(entries[i]);
                    found[i] = entry == null ? null
                            : Bytes.readAll(JAR.getInputStream(entry), entry.getSize());
                }
            }
            return found;
        } catch (IOException e) {
            throw Failures.failure("cannot read " + Failures.join(Arrays.asList(entries), " and ")
                    + " from " + (JAR == null ? "the classes" : JAR_FILE), e);
        }
    }

    /** The name of the entry's folder: the SHA-256 the build wrote beside it, in lower-case hex. */
    static String digest(String entry, byte[] text) {
        int length = text == null ? 0 : text.length;
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
            length--;
        }
        if (length != DIGEST_LENGTH) {
            throw Failures.failure("the jar has no SHA-256 for " + entry + " in " + entry
                    + DIGEST_SUFFIX, null);
        }
        StringBuilder digest = new StringBuilder(DIGEST_LENGTH);
        for (int i = 0; i < DIGEST_LENGTH; i++) {
            char c = (char) text[i];
            if (!(c >= '0' && c <= '9' || c >= 'a' && c <= 'f')) {
                throw Failures.failure(entry + DIGEST_SUFFIX + " is not a SHA-256 in lower-case hex", null);
            }
            digest.append(c);
        }
        return digest.toString();
    }

    /**
     * The jar file these classes were read from, or null where they were not read from one by a
     * class loader of the JDK's, whose code source names the file it read. Another class loader
     * may give any location: an OSGi framework gives a bundle installed from a stream whatever
     * location it was installed at, which may name another jar.
     */
    private static File ownJar() {
        ClassLoader loader = JarContents.class.getClassLoader();
        if (!jdksOwn(loader)) {
            return null;
        }
        CodeSource source = JarContents.class.getProtectionDomain().getCodeSource();
        URL location = source == null ? null : source.getLocation();
        if (location == null || !"file".equals(location.getProtocol())) {
            return null;
        }
        // A path with no escapes is the file's as it is, which spares a fresh JVM parsing a URI.
        String path = location.getPath();
        try {
            File file = path.indexOf('%') < 0 ? new File(path) : new File(URI.create(location.toString()));
            return file.isFile() ? file : null;
        } catch (IllegalArgumentException e) {
            return null;
        }
    }

    /**
     * Whether the class loader is the JDK's: the class path's or its parents, or a plain
     * URLClassLoader, known by its name, which spares a fresh JVM loading the class.
     */
    private static boolean jdksOwn(ClassLoader loader) {
        if (loader != null && loader.getClass().getName().equals("java.net.URLClassLoader")) {
            return true;
        }
        for (ClassLoader system = ClassLoader.getSystemClassLoader(); system != null;
                system = system.getParent()) {
            if (loader == system) {
                return true;
            }
        }
        return false;
    }

    /** The jar, open; null where it cannot be opened, whose entries the class loader reads. */
    private static ZipFile open(File file) {
        try {
            return file == null ? null : new ZipFile(file);
        } catch (IOException e) {
            return null;
        }
    }
}
