package com.kelvra.natives;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Loads a library's bytes as the copy for a platform key's file, into a folder, with another
 * program standing in the way between each check of the copy and its load (at the copy's line of
 * the trace, which comes between them), as an antivirus does
 * on Windows: it removes the copy, changes it, or holds it unreadable for a moment, the first
 * TIMES loads (or every one, for ever, its pauses counted rather than taken). Prints "loaded
 * COPY", or the failure, and the trace on standard error.
 *
 *   LoadRetryMain PLATFORM FILE LIBRARY FOLDER removed|changed|unreadable TIMES|ever
 */
final class LoadRetryMain {
    private LoadRetryMain() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 6) {
            throw new IllegalArgumentException("usage: LoadRetryMain PLATFORM FILE LIBRARY FOLDER"
                    + " removed|changed|unreadable TIMES|ever");
        }
        byte[] bytes = Files.readAllBytes(Paths.get(args[2]));
        System.setProperty(NativeLoader.FOLDER_PROPERTY, args[3]);
        String kind = args[4];
        int times = args[5].equals("ever") ? Integer.MAX_VALUE : Integer.parseInt(args[5]);
        // For ever, the wait's pauses are counted on its clock rather than taken: its end, not
        // its length, is what such a run shows (HeldFileTest takes a whole wait).
        Seams.parks = times != Integer.MAX_VALUE;
        // Each copy's line of the trace comes between its check and its load.
        Pattern checked = Pattern.compile(Trace.PREFIX + "copy (.+): (?:holds the jar's bytes|written"
                + "|differed from the jar's bytes, written afresh)");
        int[] done = {0};
        Trace.to(new PrintStream(System.err, true) {
            @Override
            public void println(String line) {
                super.println(line);
                Matcher copy = checked.matcher(line);
                if (copy.matches() && done[0] < times) {
                    done[0]++;
                    stand(kind, Paths.get(copy.group(1)));
                }
            }
        });
        try {
            Path loaded = Copies.load(args[0], args[1], bytes, hex(bytes));
            System.out.println("loaded " + loaded);
        } catch (UnsatisfiedLinkError e) {
            System.out.println(e.getMessage());
            System.exit(1);
        }
    }

    private static void stand(String kind, Path copy) {
        try {
            if (kind.equals("removed")) {
                Files.delete(copy);
            } else if (kind.equals("changed")) {
                Files.write(copy, "cleaned".getBytes("US-ASCII"));
            } else if (kind.equals("unreadable")) {
                Files.setPosixFilePermissions(copy, PosixFilePermissions.fromString("---------"));
                // A scanner lets go of it a moment later.
                Thread letGo = new Thread(() -> {
                    try {
                        Thread.sleep(30);
                        Files.setPosixFilePermissions(copy, PosixFilePermissions.fromString("rw-------"));
                    } catch (InterruptedException | IOException e) {
                        throw new IllegalStateException(e);
                    }
                });
                letGo.start();
            } else {
                throw new IllegalArgumentException("no such kind: " + kind);
            }
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    /** The bytes' SHA-256 in lower-case hex, as the jar names a library's folder. */
    static String hex(byte[] bytes) throws Exception {
        StringBuilder hex = new StringBuilder();
        for (byte b : MessageDigest.getInstance("SHA-256").digest(bytes)) {
            hex.append(String.format("%02x", b));
        }
        return hex.toString();
    }
}
