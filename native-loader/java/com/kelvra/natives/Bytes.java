package com.kelvra.natives;

import java.io.ByteArrayOutputStream;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;

/** Reading bytes whole, and comparing a file's with the jar's. */
final class Bytes {
    /** The first bytes are compared in short runs, the rest in long ones. */
    private static final int SHORT_RUN = 16;
    private static final int SHORT_RUNS_END = 4096;
    private static final int LONG_RUN = 4096;

    private Bytes() {}

    /** All of the stream, which it closes, of {@code size} bytes where that is known (not -1). */
    static byte[] readAll(InputStream in, long size) throws IOException {
        if (in == null) {
            return null;
        }
        try {
            if (size >= 0 && size <= Integer.MAX_VALUE) {
                byte[] exact = readExactly(in, (int) size);
                if (exact == null) {
                    throw new IOException("the entry is not of the size the jar gives");
                }
                return exact;
            }
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            byte[] buffer = new byte[8192];
            for (int n = in.read(buffer); n >= 0; n = in.read(buffer)) {
                bytes.write(buffer, 0, n);
            }
            return bytes.toByteArray();
        } finally {
            in.close();
        }
    }

    /** The stream's bytes when it holds exactly {@code size} of them, else null. */
    private static byte[] readExactly(InputStream in, int size) throws IOException {
        byte[] exact = new byte[size];
        int at = 0;
        for (int n = 0; n >= 0 && at < size; n = in.read(exact, at, size - at)) {
            at += n;
        }
        return at == size && in.read() < 0 ? exact : null;
    }

    /** Whether the file itself, not a link, holds exactly {@code bytes}. */
    static boolean holds(Path file, byte[] bytes) throws IOException {
        BasicFileAttributes attributes;
        try {
            attributes = Files.readAttributes(file, BasicFileAttributes.class,
                    LinkOption.NOFOLLOW_LINKS);
        } catch (IOException missing) {
            return false;
        }
        if (!attributes.isRegularFile() || attributes.size() != bytes.length) {
            return false;
        }
        InputStream in = new FileInputStream(file.toFile());
        try {
            byte[] held = readExactly(in, bytes.length);
            return held != null && same(held, bytes);
        } finally {
            in.close();
        }
    }

    /**
     * Whether the arrays, of one length, are equal: compared in short runs first, then in long
     * ones (docs/loading.md's section on time says why).
     */
    private static boolean same(byte[] a, byte[] b) {
        for (int from = 0, to; from < a.length; from = to) {
            to = Math.min(a.length, from + (from < SHORT_RUNS_END ? SHORT_RUN : LONG_RUN));
            if (!same(a, b, from, to)) {
                return false;
            }
        }
        return true;
    }

    private static boolean same(byte[] a, byte[] b, int from, int to) {
        for (int i = from; i < to; i++) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }
}
