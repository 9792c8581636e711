package com.kelvra.voskar;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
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

    /** Standard output as raw bytes (decoded one byte a character), standard error as text. */
    record Result(int exitCode, String stdoutBytes, String stderr) {}

    private ChildJvm() {}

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
        command.addAll(List.of(args));
        Process process = new ProcessBuilder(command).start();
        process.getOutputStream().close();
        CompletableFuture<byte[]> stderr =
                CompletableFuture.supplyAsync(() -> readAll(process.getErrorStream()));
        byte[] stdout = process.getInputStream().readAllBytes();
        int exitCode = process.waitFor();
        return new Result(exitCode, new String(stdout, StandardCharsets.ISO_8859_1),
                new String(stderr.get(), StandardCharsets.UTF_8));
    }

    private static byte[] readAll(java.io.InputStream in) {
        try {
            return in.readAllBytes();
        } catch (IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }
}
