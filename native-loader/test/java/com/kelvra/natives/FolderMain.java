package com.kelvra.natives;

import java.util.LinkedHashMap;
import java.util.Map;

/**
 * A child JVM's side of FolderValuesTest. Each argument is a case: a library's name, then
 * blank-separated {@code name=value} system properties to set for it, once every property that
 * any case sets is back at the JVM's own value. Values are written with {@code \}{@code uXXXX}
 * escapes, decoded here, since the JVM decodes its arguments in its file-name encoding, which may
 * lack the very characters a case is about. Prints one line per case: where the library loaded
 * from, or what the load threw and its cause's class, escaped as the values are.
 */
final class FolderMain {
    private FolderMain() {}

    public static void main(String[] args) {
        // The cases set os.name.
        OtherPlatform.madeTheFileSystem();
        Map<String, String> own = new LinkedHashMap<String, String>();
        for (String testCase : args) {
            String[] words = testCase.split(" ");
            for (int i = 1; i < words.length; i++) {
                String name = property(words[i]);
                if (!own.containsKey(name)) {
                    own.put(name, System.getProperty(name));
                }
            }
        }
        for (String testCase : args) {
            for (Map.Entry<String, String> property : own.entrySet()) {
                if (property.getValue() == null) {
                    System.clearProperty(property.getKey());
                } else {
                    System.setProperty(property.getKey(), property.getValue());
                }
            }
            String[] words = testCase.split(" ");
            for (int i = 1; i < words.length; i++) {
                System.setProperty(property(words[i]),
                        unescaped(words[i].substring(words[i].indexOf('=') + 1)));
            }
            String outcome;
            try {
                NativeLoader.load(words[0]);
                outcome = "loaded from " + NativeLoader.loadedFrom(words[0]);
            } catch (Throwable e) {
                outcome = e + (e.getCause() == null ? "" : " <- " + e.getCause().getClass().getName());
            }
            System.out.println(escaped(outcome));
        }
    }

    private static String property(String setting) {
        int equals = setting.indexOf('=');
        if (equals <= 0) {
            throw new IllegalArgumentException("not name=value: \"" + setting + "\"");
        }
        return setting.substring(0, equals);
    }

    static String unescaped(String text) {
        StringBuilder plain = new StringBuilder();
        for (int i = 0; i < text.length(); i++) {
            if (text.startsWith("\\u", i)) {
                if (i + 6 > text.length()) {
                    throw new IllegalArgumentException("a cut escape in \"" + text + "\"");
                }
                plain.append((char) Integer.parseInt(text.substring(i + 2, i + 6), 16));
                i += 5;
            } else {
                plain.append(text.charAt(i));
            }
        }
        return plain.toString();
    }

    /** Printable ASCII as it is, and every other character as an escape; a backslash stays one. */
    static String escaped(String text) {
        StringBuilder shown = new StringBuilder();
        for (char c : text.toCharArray()) {
            if (c >= ' ' && c <= '~') {
                shown.append(c);
            } else {
                shown.append(String.format("\\u%04x", (int) c));
            }
        }
        return shown.toString();
    }
}
