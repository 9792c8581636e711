package com.kelvra.natives;

import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.stream.Collectors;

/** The child JVMs, and other commands, that the loader's tests start, and what each did. */
final class ChildJvm {
    /** This JVM's java, which the children run. */
    static final String JAVA = System.getProperty("java.home") + "/bin/java";
    /** This JDK's feature version, as the build's table of JDKs gives it. */
    static final int FEATURE = Integer.parseInt(given("kelvra.test.jdk.feature"));
    /**
     * Native access for the class path, which JDK 24 and later want granted: the option that a
     * child JVM of this JDK takes, none where the JDK knows no such option (before 16).
     */
    static final List<String> GRANT = given("kelvra.test.jdk.grant").isEmpty()
            ? Collections.<String>emptyList() : Arrays.asList(given("kelvra.test.jdk.grant").split(" "));
    /** Whether this JDK knows the options of native access. */
    static final boolean KNOWS_NATIVE_ACCESS = !GRANT.isEmpty();
    /** The home of this JDK's own jlink and modules; empty where it has none, as a JRE. */
    static final String JLINK = given("kelvra.test.jdk.jlink");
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

    /** What a child did: its exit code and its output. */
    static final class Run {
        private final int exitCode;
        private final String stdout;
        private final String stderr;

        Run(int exitCode, String stdout, String stderr) {
            this.exitCode = exitCode;
            this.stdout = stdout;
            this.stderr = stderr;
        }

        int exitCode() {
            return exitCode;
        }

        String stdout() {
            return stdout;
        }

        String stderr() {
            return stderr;
        }

        @Override
        public boolean equals(Object other) {
            if (!(other instanceof Run)) {
                return false;
            }
            Run run = (Run) other;
            return exitCode == run.exitCode && stdout.equals(run.stdout) && stderr.equals(run.stderr);
        }

        @Override
        public int hashCode() {
            return Objects.hash(exitCode, stdout, stderr);
        }

        @Override
        public String toString() {
            return "Run[exitCode=" + exitCode + ", stdout=" + stdout + ", stderr=" + stderr + "]";
        }
    }

    /** A child process, whose output is read to its end. */
    static final class Started {
        private final Process process;

        Started(Process process) {
            this.process = process;
        }

        Run finish() throws IOException, InterruptedException {
            CompletableFuture<String> stderr =
                    CompletableFuture.supplyAsync(() -> read(process.getErrorStream()));
            String stdout = read(process.getInputStream());
            int exitCode = process.waitFor();
            return new Run(exitCode, stdout, stderr.join());
        }

        private static String read(InputStream in) {
            try {
                return new String(Bytes.readAll(in, -1), StandardCharsets.UTF_8);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }
    }

    /** The command's words, with the grant of native access after its first, the java program. */
    static List<String> java(String... words) {
        List<String> command = new ArrayList<>();
        command.add(words[0]);
        command.addAll(GRANT);
        command.addAll(Arrays.asList(words).subList(1, words.length));
        return command;
    }

    /** The folder of the tests' classes, which child JVMs run from. */
    static Path classes() {
        return Paths.get(LoaderMain.class.getProtectionDomain().getCodeSource().getLocation().getPath());
    }

    /** Runs a command to its end in the folder. */
    static Run launch(Path folder, String... command) throws IOException, InterruptedException {
        return started(folder, Arrays.asList(command)).finish();
    }

    static Run launch(Path folder, List<String> command) throws IOException, InterruptedException {
        return started(folder, command).finish();
    }

    /** Starts a command in the folder; a JVM in it runs with this JVM's own -XX options. */
    static Started started(Path folder, List<String> command) throws IOException {
        List<String> run = new ArrayList<>(command);
        for (int i = 0; i < run.size(); i++) {
            if (run.get(i).endsWith("/bin/java")) {
                run.addAll(i + 1, JVM_OPTIONS);
                break;
            }
        }
        Process process = new ProcessBuilder(run).directory(folder.toFile())
                .redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null")))
                .start();
        return new Started(process);
    }
}
