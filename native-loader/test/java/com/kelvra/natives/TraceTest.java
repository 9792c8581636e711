package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.kelvra.testing.ChildJvm.Run;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The trace a user can send: each step of each load on standard error, with the property alone,
 * every line exactly, the same under a locale that writes a decimal comma.
 */
class TraceTest {
    private static final Path TEST_JAR = LoaderJvm.TEST_JAR;
    private static final Path LIBRARY = LoaderJvm.LIBRARY;
    private static final String LOADED = LoaderJvm.LOADED;
    private static final String PREFIX = "kelvra-native: ";
    private static final String ON = "-D" + Trace.PROPERTY + "=true";

    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    private Run load(String libraryPath, String locale, String... options) throws Exception {
        List<String> all = new ArrayList<>(Arrays.asList(options));
        if (!locale.isEmpty()) {
            all.add("-Duser.language=" + locale.split("_")[0]);
            all.add("-Duser.country=" + locale.split("_")[1]);
        }
        Run run = LoaderJvm.load(home, libraryPath, all.toArray(new String[0]));
        return new Run(run.exitCode(), run.stdout(), LoaderJvm.steady(run.stderr()));
    }

    private static String lines(String... lines) {
        StringBuilder text = new StringBuilder();
        for (String line : lines) {
            text.append(PREFIX).append(line).append('\n');
        }
        return text.toString();
    }

    @ParameterizedTest(name = "locale \"{0}\"")
    @ValueSource(strings = {"", "de_DE"})
    void eachStepOfAFirstLoadAndOfOneThatFindsItsCopyIsALine(String locale) throws Exception {
        Run first = load(emptyLibraryPath + ":.", locale, ON);
        Path cache = home.resolve(".cache/kelvra-native");
        Path copy = TestFiles.filesUnder(cache).get(0);
        String me = Files.getOwner(copy).getName();
        String[] steps = {
            LoaderJvm.firstLine(),
            LoaderJvm.bootLine(),
            "java.library.path: no libvoskar.so in its absolute folders: " + emptyLibraryPath
                    + "; relative entries passed over: \".\"",
            "read linux-x86-64/libvoskar.so and linux-x86-64/libvoskar.so.sha256 from " + TEST_JAR
                    + ", kept open as the JVM keeps it",
            "folder " + cache + ", from user.home=" + home,
        };
        assertEquals(new Run(0, LOADED, lines(steps[0], steps[1], steps[2], steps[3], steps[4],
                "folder " + cache + ": made, " + me + "'s, owner-only",
                "folder " + copy.getParent() + ": made, " + me + "'s, owner-only",
                "copy " + copy + ": written",
                "loaded voskar from " + copy + " in T ms")), first);

        // A stale fresh file beside the copy, as a JVM that ended while writing it leaves.
        Path stale = copy.resolveSibling("." + copy.getFileName() + ".0123456789abcdef01234567.part");
        Files.write(stale, "half".getBytes("US-ASCII"));
        Files.setLastModifiedTime(stale, FileTime.fromMillis(System.currentTimeMillis()
                - Placement.STALE_PART_MS - 60_000));
        Files.write(copy, "damaged".getBytes("US-ASCII"));
        Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwxrwxrwx"));
        assertEquals(new Run(0, LOADED, lines(steps[0], steps[1], steps[2], steps[3], steps[4],
                "folder " + cache + ": " + me + "'s, made owner-only again, from mode 0777",
                "folder " + copy.getParent() + ": " + me + "'s, owner-only",
                "removed " + stale + ", a fresh file that a JVM which ended while writing it left",
                "copy " + copy + ": differed from the jar's bytes, written afresh",
                "loaded voskar from " + copy + " in T ms")), load(emptyLibraryPath + ":.", locale, ON));

        assertEquals(new Run(0, LOADED, lines(steps[0], steps[1], steps[2], steps[3], steps[4],
                "folder " + cache + ": " + me + "'s, owner-only",
                "folder " + copy.getParent() + ": " + me + "'s, owner-only",
                "copy " + copy + ": holds the jar's bytes",
                "loaded voskar from " + copy + " in T ms")), load(emptyLibraryPath + ":.", locale, ON));
    }

    @Test
    void aLoadFromTheLibraryPathAndWhatItPassedOverAreLines() throws Exception {
        Files.copy(LIBRARY, home.resolve(LIBRARY.getFileName()));
        Path folder = LIBRARY.getParent();
        assertEquals(new Run(0, LOADED, lines(
                LoaderJvm.firstLine(),
                LoaderJvm.bootLine(),
                "java.library.path: " + LIBRARY,
                "loaded voskar from " + LIBRARY + " in T ms")),
                load(".:" + folder, "", ON));
    }

    /**
     * Relative entries, each file they reach named once, passed over; a file on the path that
     * does not load, and the jar's copy in its place.
     */
    @Test
    void whatThePathsHoldAndWhatDidNotLoadAreLines() throws Exception {
        Files.createDirectories(home.resolve("lib"));
        Files.copy(LIBRARY, home.resolve("lib").resolve(LIBRARY.getFileName()));
        Files.copy(LIBRARY, home.resolve(LIBRARY.getFileName()));
        Path broken = Files.write(emptyLibraryPath.resolve(LIBRARY.getFileName()),
                "not a library".getBytes("US-ASCII"));
        Run run = load("lib:../" + home.getFileName() + "/lib::." + ":" + emptyLibraryPath, "", ON);
        Path copy = TestFiles.filesUnder(home.resolve(".cache/kelvra-native")).get(0);
        // The JVM's own warning about the file that did not load aside.
        List<String> lines = new ArrayList<>();
        for (String line : run.stderr().split("\n")) {
            if (line.startsWith(PREFIX)) {
                lines.add(line);
            }
        }
        assertEquals(Arrays.asList(PREFIX + LoaderJvm.firstLine(), PREFIX + LoaderJvm.bootLine(),
                PREFIX + "java.library.path: " + broken, PREFIX + broken + " did not load, so the"
                + " jar's copy is tried: file too short"),
                lines.subList(0, 4), run.stderr());
        assertEquals(PREFIX + "loaded voskar from " + copy + " in T ms", lines.get(lines.size() - 1));
        assertEquals(0, run.exitCode(), run.stderr());

        Files.delete(broken);
        run = load("lib:../" + home.getFileName() + "/lib::.", "", ON);
        assertEquals(lines(LoaderJvm.firstLine(), LoaderJvm.bootLine(),
                "java.library.path: no libvoskar.so, as it names no absolute folder; relative entries"
                        + " passed over: \"lib\", \"../" + home.getFileName() + "/lib\", \"\", \".\"",
                "java.library.path: passed over lib/libvoskar.so, reached by a relative entry",
                "java.library.path: passed over ../" + home.getFileName()
                        + "/lib/libvoskar.so, reached by a relative entry",
                "java.library.path: passed over ./libvoskar.so, reached by a relative entry"),
                run.stderr().substring(0, run.stderr().indexOf(PREFIX + "read ")));
    }

    @Test
    void aGivenFolderIsALineOfItsModeWhichTheLoaderLeaves(@TempDir Path given) throws Exception {
        Files.setPosixFilePermissions(given, PosixFilePermissions.fromString("rwxr-xr-x"));
        Run run = load(emptyLibraryPath.toString(), "", ON, "-D" + NativeLoader.FOLDER_PROPERTY + "=" + given);
        Path copy = TestFiles.filesUnder(given).get(0);
        String me = Files.getOwner(copy).getName();
        assertEquals(new Run(0, LOADED, lines(LoaderJvm.firstLine(), LoaderJvm.bootLine(),
                "java.library.path: no libvoskar.so in its absolute folders: " + emptyLibraryPath,
                "read linux-x86-64/libvoskar.so and linux-x86-64/libvoskar.so.sha256 from " + TEST_JAR
                        + ", kept open as the JVM keeps it",
                "folder " + given + ", from " + NativeLoader.FOLDER_PROPERTY + "=" + given,
                "folder " + given + ": " + me + "'s, mode 0755, which lets no one else write in it",
                "folder " + copy.getParent() + ": made, " + me + "'s, owner-only",
                "copy " + copy + ": written",
                "loaded voskar from " + copy + " in T ms")), run);
    }

    /** Each line goes to standard error as it is then, as an application may have set it since. */
    @Test
    void eachLineGoesToStandardErrorAsItIsThen() throws Exception {
        PrintStream was = System.err;
        boolean on = Trace.on;
        ByteArrayOutputStream now = new ByteArrayOutputStream();
        try {
            Trace.to(null);
            System.setErr(new PrintStream(now, true, "UTF-8"));
            Trace.line("a step");
        } finally {
            System.setErr(was);
            Trace.on = on;
        }
        assertEquals(PREFIX + "a step\n", new String(now.toByteArray(), StandardCharsets.UTF_8));
    }

    /** Without the property, as every other test of the loader starts its JVMs, nothing either. */
    @Test
    void offItPrintsNothing() throws Exception {
        assertEquals(new Run(0, LOADED, ""), load(emptyLibraryPath.toString(), "", "-D" + Trace.PROPERTY + "=false"));
    }
}
