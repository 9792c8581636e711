package com.kelvra.natives;

import java.io.File;
import java.io.IOException;
import java.net.URI;
import java.net.URISyntaxException;
import java.net.URL;
import java.util.Arrays;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * The entries of the jar that these classes came from, however it was installed and whatever
 * has become of its file since, and the SHA-256 that the build wrote beside each library. Where
 * the classes came from a jar file, it is opened when this class is first used and kept open, as
 * the JVM keeps it for the classes, so a file put in its place later is never read. Anywhere
 * else (an OSGi bundle, a folder of classes, a runtime image made by jlink) the entries are read
 * through the class loader that defined these classes, from where it took them.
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
                    found[i] = entry == null ? null : Bytes.readAll(JAR.getInputStream(entry), entry.getSize());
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
     * The jar file this class was read from, by the URL of its own class file, or null where it
     * is not one, such as a jar inside another or a bundle's content. The code source's location
     * is not taken: a framework may give one that names another file.
     */
    private static File ownJar() {
        URL self = JarContents.class.getResource("JarContents.class");
        if (self == null || !"jar".equals(self.getProtocol())) {
            return null;
        }
        String path = self.getPath();
        int end = path.indexOf("!/");
        if (!path.startsWith("file:") || end < 0 || path.indexOf("!/", end + 2) >= 0) {
            return null;
        }
        try {
            File file = new File(new URI(path.substring(0, end)));
            return file.isFile() ? file : null;
        } catch (URISyntaxException | IllegalArgumentException e) {
            return null;
        }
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
