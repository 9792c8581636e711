package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The trace a user can send: each step of each load on standard error, with the property alone. */
class TraceTest {
    private static final Path TEST_JAR = LoaderJvm.TEST_JAR;
    private static final Path LIBRARY = LoaderJvm.LIBRARY;
    private static final String LOADED = LoaderJvm.LOADED;
    private static final String PREFIX = "kelvra-native: ";

    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    private Run load(String libraryPath, String... options) throws Exception {
        Run run = LoaderJvm.load(home, libraryPath, options);
        // The time each load took, as T.
        return new Run(run.exitCode(), run.stdout(), run.stderr().replaceAll(" in [0-9.]+ ms\n", " in T ms\n"));
    }

    private static String lines(String... lines) {
        StringBuilder text = new StringBuilder();
        for (String line : lines) {
            text.append(PREFIX).append(line).append('\n');
        }
        return text.toString();
    }

    @Test
    void eachStepOfAFirstLoadAndOfOneThatFindsItsCopyIsALine() throws Exception {
        String on = "-D" + Trace.PROPERTY + "=true";
        Run first = load(emptyLibraryPath + ":.", on);
        Path cache = home.resolve(".cache/kelvra-native");
        Path copy = TestFiles.filesUnder(cache).get(0);
        String me = Files.getOwner(copy).getName();
        String[] steps = {
            "load voskar for platform linux-x86-64 (os.name Linux, os.arch amd64)",
            "java.library.path: no libvoskar.so in the absolute folders it names (1); relative"
                    + " entries passed over: \".\"",
            "read linux-x86-64/libvoskar.so and linux-x86-64/libvoskar.so.sha256 from " + TEST_JAR
                    + ", kept open as the JVM keeps it",
            "folder " + cache + ", from user.home=" + home,
        };
        assertEquals(new Run(0, LOADED, lines(steps[0], steps[1], steps[2], steps[3],
                "folder " + cache + ": made, " + me + "'s, owner-only",
                "folder " + copy.getParent() + ": made, " + me + "'s, owner-only",
                "copy " + copy + ": written",
                "loaded voskar from " + copy + " in T ms")), first);

        Files.write(copy, "damaged".getBytes("US-ASCII"));
        Files.setPosixFilePermissions(cache, java.nio.file.attribute.PosixFilePermissions.fromString("rwxrwxrwx"));
        assertEquals(new Run(0, LOADED, lines(steps[0], steps[1], steps[2], steps[3],
                "folder " + cache + ": " + me + "'s, made owner-only again, from mode 0777",
                "folder " + copy.getParent() + ": " + me + "'s, owner-only",
                "copy " + copy + ": differed from the jar's bytes, written afresh",
                "loaded voskar from " + copy + " in T ms")), load(emptyLibraryPath + ":.", on));

        assertEquals(new Run(0, LOADED, lines(steps[0], steps[1], steps[2], steps[3],
                "folder " + cache + ": " + me + "'s, owner-only",
                "folder " + copy.getParent() + ": " + me + "'s, owner-only",
                "copy " + copy + ": holds the jar's bytes, reused",
                "loaded voskar from " + copy + " in T ms")), load(emptyLibraryPath + ":.", on));
    }

    @Test
    void aLoadFromTheLibraryPathAndWhatItPassedOverAreLines() throws Exception {
        Files.copy(LIBRARY, home.resolve(LIBRARY.getFileName()));
        Path folder = LIBRARY.getParent();
        assertEquals(new Run(0, LOADED, lines(
                "load voskar for platform linux-x86-64 (os.name Linux, os.arch amd64)",
                "java.library.path: " + LIBRARY,
                "loaded voskar from " + LIBRARY + " in T ms")),
                load(".:" + folder, "-D" + Trace.PROPERTY + "=true"));
    }

    /** Without the property, as every other test of the loader starts its JVMs, nothing either. */
    @Test
    void offItPrintsNothing() throws Exception {
        assertEquals(new Run(0, LOADED, ""), load(emptyLibraryPath.toString(), "-D" + Trace.PROPERTY + "=false"));
    }
}
