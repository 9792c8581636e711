package com.kelvra.voskar;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;

/**
 * Runs ProbeMain in a fresh JVM under -Xcheck:jni, to read exactly what the natives print. The
 * child starts as the parent did: with the command in kelvra.test.java when that is set (a JVM
 * under emulation), with the parent's library path and Mac image, its native access and its -XX
 * options.
 */
final class ChildJvm {
    private static final String[] FORWARDED = {
        "java.library.path", "kelvra.voskar.image", "kelvra.test.java",
    };
    /**
     * Java 8's launcher, under checked JNI, warns of its own unchecked call once for each argument
     * of main, before main runs (fixed in Java 9).
     */
    private static final String LAUNCHER_WARNING = "WARNING in native method: JNI call made without"
            + " checking exceptions when required to from CallStaticObjectMethod\n";
    /** Whether this JDK is Java 8, as the build's table of JDKs gives its feature version. */
    private static final boolean JAVA_8 = "8".equals(given("kelvra.test.jdk.feature"));

    /** Standard output as raw bytes (decoded one byte a character), standard error as text. */
    static final class Result {
        private final int exitCode;
        private final String stdoutBytes;
        private final String stderr;

        Result(int exitCode, String stdoutBytes, String stderr) {
            this.exitCode = exitCode;
            this.stdoutBytes = stdoutBytes;
            this.stderr = stderr;
        }

        int exitCode() {
            return exitCode;
        }

        String stdoutBytes() {
            return stdoutBytes;
        }

        String stderr() {
            return stderr;
        }
    }

    private ChildJvm() {}

    /** A property the test's command gives; a run without it fails, naming it. */
    private static String given(String property) {
        String value = System.getProperty(property);
        if (value == null) {
            throw new IllegalStateException("the test JVM was started without -D" + property
                    + " (cmake/jvm-tests.cmake gives it)");
        }
        return value;
    }

    static Result run(String... args) throws IOException, InterruptedException, ExecutionException {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("kelvra.test.java",
                System.getProperty("java.home") + "/bin/java"));
        command.add("-Xcheck:jni");
        for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (option.startsWith("--enable-native-access=") || option.startsWith("-XX:")) {
                command.add(option);
            }
        }
        for (String property : FORWARDED) {
            String value = System.getProperty(property);
            if (value != null) {
                command.add("-D" + property + "=" + value);
            }
        }
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(ProbeMain.class.getName());
        command.addAll(Arrays.asList(args));
        Process process = new ProcessBuilder(command).start();
        process.getOutputStream().close();
        CompletableFuture<byte[]> stderr =
                CompletableFuture.supplyAsync(() -> readAll(process.getErrorStream()));
        byte[] stdout = readAll(process.getInputStream());
        int exitCode = process.waitFor();
        String printed = new String(stdout, StandardCharsets.ISO_8859_1);
        String launchers = JAVA_8 ? String.join("", Collections.nCopies(args.length, LAUNCHER_WARNING))
                : "";
        if (printed.startsWith(launchers)) {
            printed = printed.substring(launchers.length());
        }
        return new Result(exitCode, printed, new String(stderr.get(), StandardCharsets.UTF_8));
    }

    static byte[] readAll(InputStream in) {
        try {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            byte[] buffer = new byte[8192];
            for (int n = in.read(buffer); n >= 0; n = in.read(buffer)) {
                bytes.write(buffer, 0, n);
            }
            return bytes.toByteArray();
        } catch (IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }
}
