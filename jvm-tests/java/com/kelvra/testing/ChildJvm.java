package com.kelvra.testing;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.stream.Collectors;

/**
 * The child JVMs, and other commands, that the JVM tests start, and what each did; and what the
 * test JVM's JDK is, as the build's table of JDKs gives it.
 */
public final class ChildJvm {
    /** This JVM's java, which the children run. */
    public static final String JAVA = System.getProperty("java.home") + "/bin/java";
    /** This JDK's feature version, as the build's table of JDKs gives it. */
    public static final int FEATURE = Integer.parseInt(given("kelvra.test.jdk.feature"));
    /**
     * Native access for the class path, which JDK 24 and later want granted: the option that a
     * child JVM of this JDK takes, none where the JDK knows no such option (before 16).
     */
    public static final List<String> GRANT = given("kelvra.test.jdk.grant").isEmpty()
            ? Collections.<String>emptyList() : Arrays.asList(given("kelvra.test.jdk.grant").split(" "));
    /** Whether this JDK knows the options of native access. */
    public static final boolean KNOWS_NATIVE_ACCESS = !GRANT.isEmpty();
    /** The home of this JDK's own jlink and modules; empty where it has none, as a JRE. */
    public static final String JLINK = given("kelvra.test.jdk.jlink");
    /** The JVM the test runs under emulation, whose command is not a JDK's bin/java; or null. */
    private static final String EMULATED_JAVA = System.getProperty("kelvra.test.java");
    /** The test JVM's -XX options, which make short-lived JVMs cheap. */
    private static final List<String> JVM_OPTIONS =
            ManagementFactory.getRuntimeMXBean().getInputArguments().stream()
                    .filter(option -> option.startsWith("-XX:")).collect(Collectors.toList());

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

    /** What a child did: its exit code and its output, standard output also as its bytes. */
    public static final class Run {
        private final int exitCode;
        private final byte[] stdoutBytes;
        private final String stdout;
        private final String stderr;

        public Run(int exitCode, byte[] stdout, String stderr) {
            this.exitCode = exitCode;
            this.stdoutBytes = stdout.clone();
            this.stdout = new String(stdout, StandardCharsets.UTF_8);
            this.stderr = stderr;
        }

        public Run(int exitCode, String stdout, String stderr) {
            this(exitCode, stdout.getBytes(StandardCharsets.UTF_8), stderr);
        }

        public int exitCode() {
            return exitCode;
        }

        /** Standard output as UTF-8 text. */
        public String stdout() {
            return stdout;
        }

        /** Standard output as its bytes, one character a byte (ISO 8859-1). */
        public String stdoutBytes() {
            return new String(stdoutBytes, StandardCharsets.ISO_8859_1);
        }

        public String stderr() {
            return stderr;
        }

        @Override
        public boolean equals(Object other) {
            if (!(other instanceof Run)) {
                return false;
            }
            Run run = (Run) other;
            return exitCode == run.exitCode && Arrays.equals(stdoutBytes, run.stdoutBytes)
                    && stderr.equals(run.stderr);
        }

        @Override
        public int hashCode() {
            return Objects.hash(exitCode, Arrays.hashCode(stdoutBytes), stderr);
        }

        @Override
        public String toString() {
            return "Run[exitCode=" + exitCode + ", stdout=" + stdout + ", stderr=" + stderr + "]";
        }
    }

    /**
     * How long a child may run, many times the longest (a second, or under emulation seconds),
     * and within the test's own TIMEOUT: one that runs longer is ended, and its test fails,
     * naming its command.
     */
    public static final long LIMIT_SECONDS = EMULATED_JAVA == null ? 60 : 300;

    /** A child process, whose output is read to its end. */
    public static final class Started {
        private final Process process;
        private final List<String> command;

        Started(Process process, List<String> command) {
            this.process = process;
            this.command = command;
        }

        public Run finish() throws IOException, InterruptedException {
            return finish(LIMIT_SECONDS);
        }

        /** Its run, which may last limitSeconds; a child that runs longer is ended, and fails. */
        public Run finish(long limitSeconds) throws IOException, InterruptedException {
            CompletableFuture<byte[]> stderr = reading(process.getErrorStream());
            CompletableFuture<byte[]> stdout = reading(process.getInputStream());
            if (!process.waitFor(limitSeconds, TimeUnit.SECONDS)) {
                process.destroyForcibly().waitFor();
                throw new IllegalStateException(command + " did not end within " + limitSeconds
                        + " s, and was ended; its stderr:\n" + soFar(stderr));
            }
            return new Run(process.exitValue(), stdout.join(),
                    new String(stderr.join(), StandardCharsets.UTF_8));
        }

        /**
         * The stream read to its end by a thread of its own: a shared pool, of one thread on two
         * cores, would read one stream only once the other ended, and a child that fills one
         * pipe while its other is waited on would never end.
         */
        private static CompletableFuture<byte[]> reading(InputStream in) {
            CompletableFuture<byte[]> read = new CompletableFuture<>();
            Thread reader = new Thread(() -> {
                try {
                    read.complete(readAll(in));
                } catch (RuntimeException e) {
                    read.completeExceptionally(e);
                }
            }, "ChildJvm reader");
            reader.setDaemon(true);
            reader.start();
            return read;
        }

        /** What a child that was ended wrote, where its streams closed with it. */
        private static String soFar(CompletableFuture<byte[]> stream) throws InterruptedException {
            try {
                return new String(stream.get(5, TimeUnit.SECONDS), StandardCharsets.UTF_8);
            } catch (ExecutionException | TimeoutException e) {
                return "(not to be had: " + e + ")";
            }
        }

        private static byte[] readAll(InputStream in) {
            try {
                ByteArrayOutputStream bytes = new ByteArrayOutputStream();
                byte[] buffer = new byte[8192];
                for (int n = in.read(buffer); n >= 0; n = in.read(buffer)) {
                    bytes.write(buffer, 0, n);
                }
                return bytes.toByteArray();
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            } finally {
                try {
                    in.close();
                } catch (IOException e) {
                    // The output was read to its end; a failure to close it loses nothing.
                }
            }
        }
    }

    /** The command's words, with the grant of native access after its first, the java program. */
    public static List<String> java(String... words) {
        List<String> command = new ArrayList<>();
        command.add(words[0]);
        command.addAll(GRANT);
        command.addAll(Arrays.asList(words).subList(1, words.length));
        return command;
    }

    /**
     * The command's words as they are, with no grant of native access: for {@code java -jar},
     * whose manifest grants it, and for the cases of the grant itself.
     */
    public static List<String> ungranted(String... words) {
        return new ArrayList<>(Arrays.asList(words));
    }

    /** The folder of the tests' classes, this class's among them, which child JVMs run from. */
    public static Path classes() {
        return Paths.get(ChildJvm.class.getProtectionDomain().getCodeSource().getLocation().getPath());
    }

    /** Whether the word names a program in the bin folder of a JDK's home, beside its java. */
    private static boolean isJdkTool(String word) {
        Path bin = Paths.get(word).getParent();
        return bin != null && bin.endsWith("bin") && bin.getParent() != null
                && Files.isExecutable(bin.resolve("java"))
                && Files.isRegularFile(bin.getParent().resolve("release"));
    }

    /** Runs a command to its end in the folder. */
    public static Run launch(Path folder, String... command) throws IOException, InterruptedException {
        return started(folder, Arrays.asList(command)).finish();
    }

    public static Run launch(Path folder, List<String> command) throws IOException, InterruptedException {
        return started(folder, command).finish();
    }

    /**
     * Starts a command in the folder, with nothing on its standard input; a JVM in it, a JDK's
     * bin/java or the emulated one, runs with this JVM's own -XX options, and a JDK's tool
     * beside its bin/java, such as jlink, runs its JVM with them.
     */
    public static Started started(Path folder, List<String> command) throws IOException {
        List<String> run = new ArrayList<>(command);
        for (int i = 0; i < run.size(); i++) {
            if (run.get(i).endsWith("/bin/java") || run.get(i).equals(EMULATED_JAVA)) {
                run.addAll(i + 1, JVM_OPTIONS);
                break;
            }
            if (isJdkTool(run.get(i))) {
                run.addAll(i + 1, JVM_OPTIONS.stream().map(option -> "-J" + option)
                        .collect(Collectors.toList()));
                break;
            }
        }
        Process process = new ProcessBuilder(run).directory(folder.toFile())
                .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                .start();
        return new Started(process, run);
    }
}
