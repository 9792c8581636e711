package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** {@code java -jar} on the jar, as a user runs it when a library does not load. */
class SelfCheckTest {
    private static final String TEST_JAR = System.getProperty("kelvra.test.jar");
    private static final String RELEASE_JAR = System.getProperty("kelvra.release.jar");
    private static final Path LIBRARY = Paths.get(System.getProperty("kelvra.test.library"));
    private static final String VERSION = System.getProperty("kelvra.test.version");

    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    private Run check(String jar, Object libraryPath, String... args) throws Exception {
        List<String> command = ChildJvm.ungranted(ChildJvm.JAVA,
                "-Duser.home=" + home, "-Djava.library.path=" + libraryPath, "-jar", jar);
        command.addAll(Arrays.asList(args));
        return ChildJvm.launch(home, command.toArray(new String[0]));
    }

    @Test
    void showsTheJarsLibraryForThisPlatformWorking() throws Exception {
        Run run = check(TEST_JAR, emptyLibraryPath);
        Path extracted;
        try (Stream<Path> files = Files.walk(home.resolve(".cache/kelvra-native"))) {
            extracted = files.filter(Files::isRegularFile).findFirst().get();
        }
        Path cache = home.resolve(".cache/kelvra-native");
        String me = Files.getOwner(extracted).getName();
        // The load's own steps, as its trace gives them, with the time it took as T.
        run = new Run(run.exitCode(), LoaderJvm.steady(run.stdout()), run.stderr());
        assertEquals(new Run(0, String.join("\n",
                "kelvra-native " + VERSION,
                "platform: linux-x86-64",
                "voskar:",
                "  in the jar: linux-x86-64/libvoskar.so",
                "  loads from the extracted file: " + extracted,
                "pixaron:",
                "  in the jar: nothing for linux-x86-64",
                "  loads from nowhere: not on java.library.path, and the jar has none for linux-x86-64",
                "kelvra-native: " + LoaderJvm.firstLine(),
                "kelvra-native: " + LoaderJvm.bootLine(),
                "kelvra-native: java.library.path: no libvoskar.so in its absolute folders: " + emptyLibraryPath,
                "kelvra-native: read linux-x86-64/libvoskar.so and linux-x86-64/libvoskar.so.sha256 from "
                        + TEST_JAR + ", kept open as the JVM keeps it",
                "kelvra-native: folder " + cache + ", from user.home=" + home,
                "kelvra-native: folder " + cache + ": made, " + me + "'s, owner-only",
                "kelvra-native: folder " + extracted.getParent() + ": made, " + me + "'s, owner-only",
                "kelvra-native: copy " + extracted + ": written",
                "kelvra-native: loaded voskar from " + extracted + " in T ms",
                "voskar loaded from " + extracted,
                "  sizes: 0=8 1=8 2=4 3=8",
                "  serial: \"\"",
                "OK: every library for linux-x86-64 loads",
                // The library's own line, written when the process ends: stdout is a pipe.
                "Serial=",
                ""), ""), run);
    }

    @Test
    void aLibraryOnTheLibraryPathIsTheOneThatLoads() throws Exception {
        Run run = check(TEST_JAR, LIBRARY.getParent());
        assertEquals(0, run.exitCode(), run.stdout());
        assertTrue(run.stdout().contains("  loads from java.library.path: " + LIBRARY + "\n"
                + "pixaron:"), run.stdout());
        assertTrue(run.stdout().contains("voskar loaded from java.library.path\n"), run.stdout());
    }

    @Test
    void aLibraryInTheWorkingFolderIsPassedOverAndTheJarsCopyLoads() throws Exception {
        Files.copy(LIBRARY, home.resolve(LIBRARY.getFileName()));
        Run run = check(TEST_JAR, emptyLibraryPath + ":.");
        Path extracted = TestFiles.filesUnder(home.resolve(".cache/kelvra-native")).get(0);
        assertEquals(0, run.exitCode(), run.stdout());
        assertTrue(run.stdout().contains("voskar:\n  passed over: ./" + LIBRARY.getFileName()
                + ", which java.library.path reaches only by a relative entry: name its folder by an"
                + " absolute path\n  in the jar: linux-x86-64/libvoskar.so\n"
                + "  loads from the extracted file: " + extracted + "\n"), run.stdout());
        assertTrue(run.stdout().contains("voskar loaded from " + extracted + "\n"), run.stdout());
    }

    /**
     * A file on the library path that does not load fails the check, with the system's words
     * and what to do, even though the jar's copy then loads in its place.
     */
    @Test
    void aLibraryOnThePathThatDoesNotLoadFailsThoughTheJarsCopyLoads() throws Exception {
        Path other = emptyLibraryPath.resolve(LIBRARY.getFileName());
        Files.copy(Paths.get(System.getProperty("kelvra.test.library.aarch64")), other);
        Run run = check(TEST_JAR, emptyLibraryPath);
        Path extracted = TestFiles.filesUnder(home.resolve(".cache/kelvra-native")).get(0);
        assertEquals(1, run.exitCode(), run.stdout());
        assertTrue(run.stdout().contains("  loads from java.library.path: " + other + "\n"), run.stdout());
        // Linux's words, then the JVM's note, whose words differ between releases.
        assertTrue(Pattern.compile(Pattern.quote("voskar loaded from " + extracted + "\nvoskar FAILED: "
                + other + " did not load: cannot open shared object file: No such file or directory"
                + " (Possible cause: can't load AARCH64") + "[^)]*" + Pattern.quote("). The file is for"
                + " aarch64, and this JVM runs on amd64: use a library built for linux-x86-64, or a JVM"
                + " of the file's architecture; the jar's copy loaded in its place\n"))
                .matcher(run.stdout()).find(), run.stdout());
        assertTrue(run.stdout().endsWith("FAILED: 1 of 1 libraries do not load\n"
                + "Serial=\n"), run.stdout());
    }

    /** Where the jar's copy fails too, the error holds both causes. */
    @Test
    void whereTheJarsCopyFailsTooTheErrorHoldsBothCauses() throws Exception {
        Path broken = Files.write(emptyLibraryPath.resolve("pixaron.dll"), "not a DLL".getBytes("US-ASCII"));
        List<String> command = new ArrayList<>(ChildJvm.java(ChildJvm.JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + emptyLibraryPath));
        if (ChildJvm.FEATURE >= 9) {
            command.addAll(Arrays.asList("-Dos.name=Windows 10", "-Dos.arch=amd64", "-jar", RELEASE_JAR));
        } else {
            command.addAll(Arrays.asList("-cp", RELEASE_JAR + ":" + ChildJvm.classes(),
                    PlatformMain.class.getName(), "Windows 10", "amd64", SelfCheck.class.getName()));
        }
        Run run = ChildJvm.launch(home, command);
        assertEquals(1, run.exitCode(), run.stdout());
        String line = Arrays.stream(run.stdout().split("\n")).filter(l -> l.startsWith("pixaron FAILED: "))
                .findFirst().orElse(run.stdout());
        assertTrue(line.startsWith("pixaron FAILED: java.lang.UnsatisfiedLinkError: cannot load "), line);
        assertTrue(line.endsWith("; before it, " + broken + " on the library path did not load either:"
                + " file too short"), line);
    }

    /** Relative entries, each file they reach named once, are passed over, as the trace says. */
    @Test
    void eachFileThatARelativeEntryReachesIsPassedOverOnce() throws Exception {
        Files.createDirectories(home.resolve("lib"));
        Files.copy(LIBRARY, home.resolve("lib").resolve(LIBRARY.getFileName()));
        Files.copy(LIBRARY, home.resolve(LIBRARY.getFileName()));
        Run run = check(TEST_JAR, "lib:./lib:../" + home.getFileName() + "/lib::.");
        String over = ", which java.library.path reaches only by a relative entry: name its folder"
                + " by an absolute path\n";
        assertEquals(0, run.exitCode(), run.stdout());
        assertTrue(run.stdout().contains("voskar:\n  passed over: lib/" + LIBRARY.getFileName() + over
                + "  passed over: ../" + home.getFileName() + "/lib/" + LIBRARY.getFileName() + over
                + "  passed over: ./" + LIBRARY.getFileName() + over + "  in the jar: "), run.stdout());
    }

    @Test
    void withNothingForThisPlatformSaysSoAndFails() throws Exception {
        Run run = check(RELEASE_JAR, emptyLibraryPath);
        assertEquals(1, run.exitCode());
        assertTrue(run.stdout().endsWith("FAILED: nothing to load: the jar has no library for "
                + "linux-x86-64, and none is on java.library.path\n"), run.stdout());
    }

    /**
     * The other platforms' cases run {@code java -jar} told the platform by os.name and os.arch,
     * as a user on it would; Java 8 makes its file system by os.name when it first needs one, so
     * there the self-check's main runs through PlatformMain, which makes it first. The home that
     * reached the JVM as bytes its locale cannot decode runs {@code java -jar} everywhere.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "Windows | release | Windows 10 amd64 | | pixaron FAILED: java.lang.UnsatisfiedLinkError: cannot load | \"Inside a signed Windows application\" describes",
        "a Mac | release | Mac OS X aarch64 | | voskar FAILED: java.lang.UnsatisfiedLinkError: cannot load | . Name a folder where this user may write and run code",
        "a home the JVM cannot encode | test | | -Duser.home=HOME/h\\u00e9 | voskar FAILED: java.lang.UnsatisfiedLinkError: cannot extract libvoskar.so into the folder that user.home= | which has no '?' (U+FFFD), in the folder",
    })
    void aFailedLoadSaysWhyAndFails(String where, String jar, String platform, String setting,
            String start, String told) throws Exception {
        String path = jar.equals("test") ? TEST_JAR : RELEASE_JAR;
        List<String> options = new ArrayList<>(Arrays.asList("-Duser.home=" + home,
                "-Djava.library.path=" + emptyLibraryPath));
        if (setting != null) {
            options.add(FolderMain.unescaped(setting).replace("HOME", home.toString()));
        }
        // Each option's bytes are made by the shell, so that this JVM's locale cannot change them.
        StringBuilder script = new StringBuilder("exec env LC_ALL=C \"$0\"");
        for (String option : options) {
            script.append(" \"$(printf '");
            for (byte b : option.getBytes(StandardCharsets.UTF_8)) {
                script.append(String.format("\\%03o", b & 0xff));
            }
            script.append("')\"");
        }
        script.append(" \"$@\"");
        List<String> command = new ArrayList<>(Arrays.asList("sh", "-c", script.toString()));
        command.addAll(ChildJvm.java(ChildJvm.JAVA));
        int blank = platform == null ? -1 : platform.lastIndexOf(' ');
        if (platform == null) {
            command.addAll(Arrays.asList("-jar", path));
        } else if (ChildJvm.FEATURE >= 9) {
            command.addAll(Arrays.asList("-Dos.name=" + platform.substring(0, blank),
                    "-Dos.arch=" + platform.substring(blank + 1), "-jar", path));
        } else {
            command.addAll(Arrays.asList("-cp", path + ":" + ChildJvm.classes(),
                    PlatformMain.class.getName(), platform.substring(0, blank),
                    platform.substring(blank + 1), SelfCheck.class.getName()));
        }
        Run run = ChildJvm.launch(home, command.toArray(new String[0]));
        assertEquals(1, run.exitCode(), run.stdout() + run.stderr());
        int at = run.stdout().indexOf(start);
        assertTrue(at >= 0, run.stdout());
        String line = run.stdout().substring(at, run.stdout().indexOf('\n', at));
        assertTrue(line.contains(told), line);
    }

    @Test
    void helpSaysWhatTheExitCodesMean() throws Exception {
        Run run = check(RELEASE_JAR, emptyLibraryPath, "--help");
        assertEquals(0, run.exitCode());
        assertTrue(run.stdout().contains("Exits 0 when every library this platform has loads, and 1"
                + " otherwise"), run.stdout());
        assertEquals(2, check(RELEASE_JAR, emptyLibraryPath, "--bogus").exitCode());
    }
}
