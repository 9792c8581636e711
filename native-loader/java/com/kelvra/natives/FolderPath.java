package com.kelvra.natives;

import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.IllegalCharsetNameException;
import java.nio.charset.UnsupportedCharsetException;
import java.nio.file.InvalidPathException;

/**
 * The rules for the path of the folder that a property names: a quick look that most values
 * pass, and for the rest, why the loader cannot use it, where the system could never be handed
 * the path of the library in it, or of a file the loader writes beside it. Checked as a string
 * before any path is made of it, so that such a folder is refused, naming the property and its
 * value, before anything is written.
 */
final class FolderPath {
    static final String HOME_PROPERTY = "user.home";
    /** The encoding in which the JVM hands paths to the system, System.load's among them. */
    static final String ENCODING_PROPERTY = "sun.jnu.encoding";
    /** What Windows refuses in any file name; ':' it takes only after a drive letter. */
    static final String WINDOWS_FORBIDS = "<>\"|?*";
    /** Windows' MAX_PATH, less the terminating NUL: the longest path a JVM loads a DLL by. */
    static final int WINDOWS_LONGEST_PATH = 259;
    /** The longest path below the folder, less the file's name: a copy's fresh file. */
    static final int LONGEST_BELOW = 1 + JarContents.DIGEST_LENGTH + 1 + 1 + 1
            + Placement.PART_NAME_EXTRA;
    /** PATH_MAX less the NUL, in bytes of the file-name encoding: macOS's, Linux's for the rest. */
    private static final int DARWIN_LONGEST_PATH = 1023;
    private static final int POSIX_LONGEST_PATH = 4095;
    /** NAME_MAX: bytes on POSIX systems, UTF-16 units on Windows. */
    private static final int LONGEST_NAME = 255;
    /** The JVM's user.home when the system names no home folder for the user. */
    private static final String NO_HOME = "?";
    private static final String WAY_OUT = Failures.WHAT_TO_DO;
    private static final String ENCODABLE_WAY_OUT = "Name a folder whose path the JVM can encode"
            + " with -D" + Failures.FOLDER_PROPERTY + "=<folder>, or put the library on"
            + " java.library.path, as the README's sections on signed applications describe";

    private FolderPath() {}

    /**
     * Whether the folder's path is printable ASCII without a character that some system forbids,
     * and short enough for every system, so that it needs no closer look.
     */
    private static boolean plainlyUsable(String root, String file) {
        if (root.length() + LONGEST_BELOW + file.length() > WINDOWS_LONGEST_PATH) {
            return false;
        }
        for (int i = 0; i < root.length(); i++) {
            char c = root.charAt(i);
            if (c < ' ' || c > '~' || c == ':' && i != 1 || WINDOWS_FORBIDS.indexOf(c) >= 0) {
                return false;
            }
        }
        return true;
    }

    /**
     * Returns when the system takes the paths of {@code file} of {@code platform} in
     * {@code root}, the absolute folder that {@code property}={@code value} names.
     *
     * @throws UnsatisfiedLinkError naming the property, its value and why, when it does not
     */
    static void check(String platform, String file, String property, String value, String root) {
        if (root != null && !value.trim().isEmpty() && plainlyUsable(root, file)) {
            return;
        }
        if (property.equals(HOME_PROPERTY)
                && (value == null || value.trim().isEmpty() || value.equals(NO_HOME))) {
            throw refused(file, property, value, "the JVM knows no home folder for this user",
                    WAY_OUT);
        }
        if (value.trim().isEmpty()) {
            throw refused(file, property, value, "it is blank", WAY_OUT);
        }
        String why = nameFault(platform, root);
        if (why != null) {
            throw refused(file, property, value, "the folder " + shown(root) + " " + why, WAY_OUT);
        }
        // Every file-name encoding of a desktop JVM has ASCII as it is, one byte a character.
        CharsetEncoder encoder = null;
        if (!ascii(root)) {
            String encodingName = System.getProperty(ENCODING_PROPERTY);
            encoder = encoder(encodingName);
            int unencodable = encoder == null ? -1 : firstUnencodable(encoder, root);
            if (unencodable >= 0) {
                throw refused(file, property, value, "the JVM hands paths to the system in its"
                        + " file-name encoding, " + encodingName + " (" + ENCODING_PROPERTY
                        + "), which has no " + character(root.codePointAt(unencodable))
                        + ", in the folder " + shown(root), ENCODABLE_WAY_OUT);
            }
        }
        why = lengthFault(platform, encoder, root, file);
        if (why != null) {
            throw refused(file, property, value, why, WAY_OUT);
        }
    }

    /** The refusal of a path that the system's own rules refuse, beyond the checks above. */
    static UnsatisfiedLinkError refused(String file, String property, String value,
            InvalidPathException e) {
        UnsatisfiedLinkError error = refused(file, property, value, "the system takes no such"
                + " path: " + e.getReason(), WAY_OUT);
        error.initCause(e);
        return error;
    }

    /** What in the path no file system of the platform takes, or null. */
    private static String nameFault(String platform, String path) {
        boolean windows = Platforms.windows(platform);
        for (int i = 0; i < path.length(); i++) {
            char c = path.charAt(i);
            if (c == '\0') {
                return "holds a NUL character, which no path may hold";
            }
            boolean drive = i == 1 && Character.isLetter(path.charAt(0));
            if (windows && (c < ' ' || WINDOWS_FORBIDS.indexOf(c) >= 0 || c == ':' && !drive)) {
                return "holds " + character(c) + ", which Windows forbids in a path";
            }
        }
        return null;
    }

    /**
     * Whether the library's path in the folder, and the longest the loader writes there (a copy's
     * fresh file), are within what the system takes: Windows loads a DLL by a path of at most
     * MAX_PATH, though Java writes longer ones; POSIX systems take no longer path at all.
     */
    private static String lengthFault(String platform, CharsetEncoder encoder, String root,
            String file) {
        boolean windows = Platforms.windows(platform);
        String unit = windows ? " characters" : " bytes";
        for (int from = 0, to; from < root.length(); from = to + 1) {
            to = root.indexOf(File.separatorChar, from);
            to = to < 0 ? root.length() : to;
            String name = root.substring(from, to);
            int length = windows ? name.length() : length(encoder, name);
            if (length > LONGEST_NAME) {
                return "the name " + shown(name) + " in the folder " + shown(root) + " is " + length
                        + unit + " long: the system takes at most " + LONGEST_NAME;
            }
        }
        // <root>/<digest>/<copy>/<file>, and the fresh file beside it: all but the root in ASCII.
        int longest = (windows ? root.length() : length(encoder, root)) + LONGEST_BELOW
                + file.length();
        int length = windows ? longest - Placement.PART_NAME_EXTRA : longest;
        int most = windows ? WINDOWS_LONGEST_PATH
                : Platforms.darwin(platform) ? DARWIN_LONGEST_PATH : POSIX_LONGEST_PATH;
        if (length <= most) {
            return null;
        }
        return "the path of " + (windows ? "the library" : "a file the loader writes") + " in the"
                + " folder " + shown(root) + " would be " + length + unit + " long: the system"
                + " takes at most " + most;
    }

    private static boolean ascii(String text) {
        for (int i = 0; i < text.length(); i++) {
            if (text.charAt(i) >= 0x80) {
                return false;
            }
        }
        return true;
    }

    /** The encoder of the JVM's file-name encoding, or null where the JVM names none it has. */
    private static CharsetEncoder encoder(String name) {
        // Caught as their common type, a type of the JDK's own start (docs/loading.md, on time).
        try {
            return name == null ? null : Charset.forName(name).newEncoder();
        } catch (IllegalArgumentException e) {
            if (e instanceof IllegalCharsetNameException
                    || e instanceof UnsupportedCharsetException) {
                return null;
            }
            throw e;
        }
    }

    /** Where the first character the encoding lacks is, or -1. */
    private static int firstUnencodable(CharsetEncoder encoder, String text) {
        if (encoder.canEncode(text)) {
            return -1;
        }
        for (int i = 0; i < text.length(); i += Character.charCount(text.codePointAt(i))) {
            int end = i + Character.charCount(text.codePointAt(i));
            if (!encoder.canEncode(text.subSequence(i, end))) {
                return i;
            }
        }
        return 0;
    }

    /** The text's length in bytes of the encoding; without one, the text is ASCII or unknown. */
    private static int length(CharsetEncoder encoder, String text) {
        if (encoder == null || ascii(text)) {
            return text.length();
        }
        try {
            ByteBuffer bytes = encoder.reset().encode(CharBuffer.wrap(text));
            return bytes.remaining();
        } catch (IOException e) {
            // A CharacterCodingException, of a text checked as encodable.
            throw new IllegalArgumentException("checked as encodable: " + text, e);
        }
    }

    private static UnsatisfiedLinkError refused(String file, String property, String value,
            String why, String wayOut) {
        return new UnsatisfiedLinkError("cannot extract " + file + " into the folder that "
                + property + "=" + shown(value) + " names: " + why + ". " + wayOut);
    }

    /** The text quoted, with control characters such as NUL as Java escapes, so that it prints. */
    static String shown(String text) {
        if (text == null) {
            return "(unset)";
        }
        StringBuilder shown = new StringBuilder(text.length() + 2).append('"');
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (Character.isISOControl(c)) {
                shown.append(String.format("\\u%04X", (int) c));
            } else {
                shown.append(c);
            }
        }
        return shown.append('"').toString();
    }

    /** A character as quoted text and its code point, which shows even where the text cannot. */
    private static String character(int codePoint) {
        String quoted = Character.isISOControl(codePoint) ? ""
                : "'" + new String(Character.toChars(codePoint)) + "' ";
        return quoted + String.format("(U+%04X)", codePoint);
    }

}
