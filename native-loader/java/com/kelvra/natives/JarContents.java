package com.kelvra.natives;

import java.io.File;
import java.io.IOException;
import java.net.URI;
import java.net.URL;
import java.nio.file.Files;
import java.nio.file.attribute.BasicFileAttributes;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * The entries of the jar that these classes came from, however it was installed and whatever
 * becomes of its file later, and the SHA-256 that the build wrote beside each library. Where the
 * class path's or the module path's class loader took the classes from a jar file, the jar is
 * opened when this class is first used and kept open, as the JVM keeps it for their classes for
 * its whole life, so a file put in its place later is never read. Under a plain URLClassLoader,
 * which a plugin host closes and then deletes or replaces the jar, each read opens the jar and
 * closes it before it returns, so that no handle of ours outlives a load; a read that finds
 * another file at the jar's path than these classes first saw there fails, rather than read
 * another jar's. Anywhere else (an OSGi bundle, however installed, a folder of classes, a
 * runtime image made by jlink) the entries are read through the class loader that defined these
 * classes, from where it took them.
 */
final class JarContents {
    /** Beside each library in the jar: the SHA-256 of its bytes, its folder's name. */
    static final String DIGEST_SUFFIX = ".sha256";
    static final int DIGEST_LENGTH = 64;
    private static final String MANIFEST = "META-INF/MANIFEST.MF";
    private static final String VERSION_HEADER = "Implementation-Version:";
    private static final ClassLoader LOADER = JarContents.class.getClassLoader();
    private static final File JAR_FILE = ownJar();
    /** The jar, open for the JVM's life where the JVM's own class loaders hold it so. */
    private static final ZipFile KEPT = systemLoaders(LOADER) ? keep(JAR_FILE) : null;
    /** What the jar file was when this class was first used, where each read opens it. */
    private static final List<Object> JAR_IDENTITY = KEPT == null ? identity(JAR_FILE) : null;

    private JarContents() {}

    /** The entries' bytes, each null where the jar has no such entry. */
    static byte[][] read(String... entries) {
        return read(true, entries);
    }

    /** The release's version, as the jar's manifest names it; null where it names none. */
    static String version() {
        String version = JarContents.class.getPackage().getImplementationVersion();
        if (version != null) {
            return version;
        }
        // The package may be another's of the same name first: the tests' classes are.
        byte[] manifest = read(false, MANIFEST)[0];
        if (manifest == null) {
            return null;
        }
        for (String line : new String(manifest, java.nio.charset.StandardCharsets.UTF_8).split("\r?\n")) {
            if (line.startsWith(VERSION_HEADER)) {
                return line.substring(VERSION_HEADER.length()).trim();
            }
        }
        return null;
    }

    private static byte[][] read(boolean traced, String... entries) {
        byte[][] found = new byte[entries.length][];
        ZipFile jar = KEPT != null ? KEPT : openForOneRead(entries);
        try {
            for (int i = 0; i < entries.length; i++) {
                if (jar == null) {
                    found[i] = Bytes.readAll(JarContents.class.getResourceAsStream("/" + entries[i]), -1);
                } else {
                    // As a zip file: a jar's manifest and versions do not matter for these entries.
                    ZipEntry entry = jar.getEntry(entries[i]);
                    found[i] = entry == null ? null
                            : Bytes.readAll(jar.getInputStream(entry), entry.getSize());
                }
            }
            if (traced && Trace.on) {
                trace(entries, found, jar);
            }
            return found;
        } catch (IOException e) {
            throw Failures.failure("cannot read " + entryNames(entries) + " from "
                    + (jar == null ? "the classes" : JAR_FILE), e);
        } finally {
            if (jar != KEPT) {
                close(jar);
            }
        }
    }

    /** What a read read, and from where; and what the jar does not have. */
    private static void trace(String[] entries, byte[][] found, ZipFile jar) {
        List<String> read = new ArrayList<String>();
        List<String> missing = new ArrayList<String>();
        for (int i = 0; i < entries.length; i++) {
            (found[i] != null ? read : missing).add(entries[i]);
        }
        String from = jar == null ? " through the class loader " + LOADER
                : " from " + JAR_FILE + (jar == KEPT ? ", kept open as the JVM keeps it"
                        : ", opened for this read");
        if (!read.isEmpty()) {
            Trace.line("read " + Failures.join(read, " and ") + from);
        }
        if (!missing.isEmpty()) {
            Trace.line("the jar has no " + Failures.join(missing, " or ") + " (looked for" + from + ")");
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
        if (!jdksOwn(LOADER)) {
            return null;
        }
        CodeSource source = JarContents.class.getProtectionDomain().getCodeSource();
        URL location = source == null ? null : source.getLocation();
        if (location == null || !"file".equals(location.getProtocol())) {
            return null;
        }
        // A path with no escapes is the file's as it is; only one with escapes is read as a URI.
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
     * URLClassLoader, known by its name.
     */
    private static boolean jdksOwn(ClassLoader loader) {
        return loader != null && loader.getClass().getName().equals("java.net.URLClassLoader")
                || systemLoaders(loader);
    }

    /** Whether the class loader is the class path's or one of its parents. */
    private static boolean systemLoaders(ClassLoader loader) {
        for (ClassLoader system = ClassLoader.getSystemClassLoader(); system != null;
                system = system.getParent()) {
            if (loader == system) {
                return true;
            }
        }
        return false;
    }

    /**
     * The jar, open for the JVM's life; null where it cannot be opened, whose entries the class
     * loader, which read its classes, then reads.
     */
    private static ZipFile keep(File file) {
        try {
            return file == null ? null : new ZipFile(file);
        } catch (IOException e) {
            return null;
        }
    }

    /**
     * The jar, opened for one read, where it is still the file these classes first saw; null
     * where they came from no jar file of their own. Its identity is asked after it is opened,
     * so that a file put in its place meanwhile is never taken for it.
     */
    private static ZipFile openForOneRead(String[] entries) {
        if (JAR_IDENTITY == null) {
            return null;
        }
        ZipFile jar;
        try {
            jar = new ZipFile(JAR_FILE);
        } catch (IOException e) {
            if (JAR_IDENTITY.equals(identity(JAR_FILE))) {
                throw Failures.failure("cannot read " + entryNames(entries) + " from " + JAR_FILE
                        + ": it cannot be opened: " + Failures.reason(e), e);
            }
            jar = null;
        }
        if (jar == null || !JAR_IDENTITY.equals(identity(JAR_FILE))) {
            close(jar);
            throw Failures.failure("cannot read " + entryNames(entries) + " from " + JAR_FILE
                    + ": it is no longer the jar these classes were loaded from (it was replaced"
                    + " or removed since); load them again through a new class loader", null);
        }
        return jar;
    }

    /**
     * The file's identity (device and inode, where the system has them), size and times; null
     * where there is no file.
     */
    private static List<Object> identity(File file) {
        if (file == null) {
            return null;
        }
        try {
            BasicFileAttributes attributes = Files.readAttributes(file.toPath(),
                    BasicFileAttributes.class);
            return Arrays.<Object>asList(attributes.fileKey(), attributes.size(),
                    attributes.lastModifiedTime(), attributes.creationTime());
        } catch (IOException e) {
            return null;
        }
    }

    private static void close(ZipFile jar) {
        if (jar != null) {
            try {
                jar.close();
            } catch (IOException e) {
                // Read whole already: nothing of the load depends on the close.
            }
        }
    }

    private static String entryNames(String[] entries) {
        return Failures.join(Arrays.asList(entries), " and ");
    }
}
