package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import com.kelvra.testing.ChildJvm.Started;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Several class loaders in one JVM, each loading our classes from the jar: a JVM gives a library file to one only. */
class ClassLoadersTest {
    private static final Path TEST_JAR = Paths.get(System.getProperty("kelvra.test.jar"));
    private static final Path RELEASE_JAR = Paths.get(System.getProperty("kelvra.release.jar"));
    private static final Path LIBRARY = Paths.get(System.getProperty("kelvra.test.library"));
    private static final String LOADED = "sizeof(0)=8 from ";

    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    @ParameterizedTest(name = "the library also on java.library.path: {0}")
    @ValueSource(booleans = {false, true})
    void siblingClassLoadersEachGetAWorkingLibrary(boolean onPath) throws Exception {
        Run run = loaders(TEST_JAR, onPath ? LIBRARY.getParent() : emptyLibraryPath, "siblings", 3,
                "-D" + Trace.PROPERTY + "=true").finish();
        List<String> from = sources(new Run(run.exitCode(), run.stdout(), ""), 3);
        assertEquals(3, new HashSet<>(from).size(), "each loader has a file of its own: " + from);
        List<String> copies = from.subList(onPath ? 1 : 0, 3);
        if (onPath) {
            assertEquals("java.library.path", from.get(0));
        }
        assertEquals(new HashSet<>(copies),
                files().stream().map(Path::toString).collect(Collectors.toSet()));
        for (String copy : copies) {
            assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(Paths.get(copy)));
        }
        // Each later class loader finds the copies before its own held, each read of the jar by
        // a class loader of its own opens it for that read alone.
        String first = copies.get(0);
        int held = run.stderr().split(Pattern.quote(Trace.PREFIX + "copy " + first
                + ": another class loader holds it\n"), -1).length - 1;
        assertEquals(onPath ? 1 : 2, held, run.stderr());
        assertTrue(run.stderr().contains(Trace.PREFIX + "read linux-x86-64/libvoskar.so and"
                + " linux-x86-64/libvoskar.so.sha256 from " + TEST_JAR.toRealPath() + ", opened for"
                + " this read\n"), run.stderr());
    }

    @Test
    void reloadedClassLoadersReuseABoundedSetOfCopiesAcrossRuns() throws Exception {
        sources(loaders(TEST_JAR, emptyLibraryPath, "reloads", 20).finish(), 20);
        List<Path> copies = files();
        assertTrue(copies.size() <= Copies.COPIES, copies.toString());
        sources(loaders(TEST_JAR, emptyLibraryPath, "reloads", 20).finish(), 20);
        assertEquals(copies, files(), "a second run adds no copy");
    }

    @Test
    void twoJvmsReloadingAtOnceShareTheBoundedSet() throws Exception {
        Started first = loaders(TEST_JAR, emptyLibraryPath, "reloads", 20);
        Started second = loaders(TEST_JAR, emptyLibraryPath, "reloads", 20);
        sources(first.finish(), 20);
        sources(second.finish(), 20);
        List<Path> copies = files();
        assertTrue(copies.size() <= Copies.COPIES, copies.toString());
        for (Path copy : copies) {
            assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(copy));
        }
    }

    @Test
    void moreLoadersAtOnceThanCopiesAreToldWhy() throws Exception {
        Run run = loaders(TEST_JAR, emptyLibraryPath, "siblings", Copies.COPIES + 1).finish();
        List<String> lines = Arrays.asList(run.stdout().split("\n"));
        assertEquals(Copies.COPIES + 2, lines.size(), run.stdout() + run.stderr());
        for (String line : lines.subList(0, Copies.COPIES)) {
            assertTrue(line.startsWith(LOADED), line);
        }
        assertTrue(lines.get(Copies.COPIES).startsWith("loader " + Copies.COPIES
                + ": java.lang.UnsatisfiedLinkError: cannot load libvoskar.so: other class loaders"
                + " in this JVM hold all " + Copies.COPIES + " copies of it"), run.stdout());
        assertEquals(Copies.COPIES, files().size());
    }

    @Test
    void aLibraryOnlyOnTheLibraryPathThatAnotherLoaderHoldsIsNamedSo() throws Exception {
        Run run = loaders(RELEASE_JAR, LIBRARY.getParent(), "siblings", 2).finish();
        assertEquals(0, run.exitCode(), run.stderr());
        String[] lines = run.stdout().split("\n");
        assertEquals(LOADED + "java.library.path", lines[0]);
        assertTrue(lines[1].startsWith("loader 1: java.lang.UnsatisfiedLinkError: cannot load voskar:"
                + " another class loader in this JVM holds the library on java.library.path, and"
                + " the jar has no copy of it for linux-x86-64"), lines[1]);
    }

    /** Where each of {@code count} loaders loaded the library from, all of which must have worked. */
    private static List<String> sources(Run run, int count) {
        assertEquals(0, run.exitCode(), run.stderr());
        List<String> lines = Arrays.asList(run.stdout().split("\n"));
        assertEquals(count + 1, lines.size(), run.stdout());
        List<String> from = new ArrayList<>();
        for (String line : lines.subList(0, count)) {
            assertTrue(line.startsWith(LOADED), run.stdout());
            from.add(line.substring(LOADED.length()));
        }
        return from;
    }

    private Started loaders(Path jar, Path libraryPath, String mode, int count, String... options)
            throws IOException {
        List<String> command = ChildJvm.java(ChildJvm.JAVA,
                "-Duser.home=" + home, "-Djava.library.path=" + libraryPath);
        command.addAll(Arrays.asList(options));
        command.addAll(Arrays.asList("-cp", ChildJvm.classes().toString(), LoadersMain.class.getName(),
                jar.toString(), mode, Integer.toString(count)));
        return ChildJvm.started(home, command);
    }

    private List<Path> files() throws IOException {
        return TestFiles.filesUnder(home.resolve(".cache").resolve("kelvra-native"));
    }
}
