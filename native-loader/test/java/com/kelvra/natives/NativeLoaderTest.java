package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import static com.kelvra.testing.ChildJvm.JAVA;
import static com.kelvra.testing.ChildJvm.KNOWS_NATIVE_ACCESS;
import static com.kelvra.testing.ChildJvm.classes;
import static com.kelvra.testing.ChildJvm.java;
import static com.kelvra.testing.ChildJvm.launch;
import static com.kelvra.testing.ChildJvm.started;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import com.kelvra.testing.ChildJvm.Started;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

class NativeLoaderTest {
    private static final Path TEST_JAR = Paths.get(System.getProperty("kelvra.test.jar"));
    private static final Path RELEASE_JAR = Paths.get(System.getProperty("kelvra.release.jar"));
    private static final Path LIBRARY = Paths.get(System.getProperty("kelvra.test.library"));
    /** The small modular application that depends on the jar. */
    private static final Path APP = Paths.get(System.getProperty("kelvra.test.app"));
    private static final String APP_MAIN = "com.kelvra.check/com.kelvra.check.Main";
    private static final String LOADED = "sizeof(2)=4\n";
    private static final String OWNER_ONLY = "rwx------";

    @TempDir Path home;
    @TempDir Path emptyLibraryPath;
    private Path cache;

    @BeforeEach
    void cacheUnderHome() {
        cache = home.resolve(".cache").resolve("kelvra-native");
    }

    @ParameterizedTest
    @CsvSource({
        "Windows 10, x86, win32-x86",
        "Windows 11, amd64, win32-x86-64",
        "Windows 11, aarch64, win32-aarch64",
        "Mac OS X, x86_64, darwin-x86-64",
        "Mac OS X, aarch64, darwin-aarch64",
        "Linux, amd64, linux-x86-64",
        "Linux, i386, linux-x86",
        "Linux, arm64, linux-aarch64",
        "FreeBSD, amd64, freebsd-x86-64",
        "SunOS, sparcv9, sunos-sparcv9",
        "Some Other OS, riscv64, someotheros-riscv64",
    })
    void namesThePlatform(String osName, String osArch, String key) {
        assertEquals(key, Platforms.key(osName, osArch));
    }

    @Test
    void aLibraryOnTheLibraryPathWins() throws Exception {
        Run run = start(TEST_JAR, LIBRARY.getParent()).finish();
        assertEquals(new Run(0, LOADED, ""), run);
        assertFalse(Files.exists(cache), "nothing is extracted");
    }

    @Test
    void extractsIntoAFolderOnlyItsUserCanReach() throws Exception {
        assertEquals(new Run(0, LOADED, ""), start(TEST_JAR, emptyLibraryPath).finish());
        Path extracted = theOneFile();
        assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(extracted));
        assertEquals(cache, extracted.getParent().getParent());
        for (Path folder = extracted.getParent(); !folder.equals(cache.getParent());
                folder = folder.getParent()) {
            assertEquals(OWNER_ONLY, TestFiles.permissions(folder), folder.toString());
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"damaged", "another library", "first byte", "byte 4100", "last byte"})
    void replacesAnExtractedFileThatDiffersFromTheJar(String how) throws Exception {
        assertEquals(0, start(TEST_JAR, emptyLibraryPath).finish().exitCode());
        Path extracted = theOneFile();
        if (how.equals("damaged")) {
            Files.write(extracted, "not a library".getBytes(StandardCharsets.US_ASCII));
        } else if (how.equals("another library")) {
            Files.copy(LIBRARY.resolveSibling("../platform/macos-fake/libmacos-fake.so").normalize(),
                    extracted, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
        } else {
            // Of the same size: only comparing every byte finds it.
            byte[] bytes = Files.readAllBytes(extracted);
            int at = how.equals("first byte") ? 0 : how.equals("last byte") ? bytes.length - 1 : 4100;
            bytes[at] ^= 1;
            Files.write(extracted, bytes);
        }
        assertEquals(new Run(0, LOADED, ""), start(TEST_JAR, emptyLibraryPath).finish());
        assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(theOneFile()));
    }

    @Test
    void removesTheFreshFileOfAJvmThatDiedWritingItButNotOfOneStillWriting() throws Exception {
        assertEquals(0, start(TEST_JAR, emptyLibraryPath).finish().exitCode());
        Path extracted = theOneFile();
        Path dead = extracted.resolveSibling("." + extracted.getFileName() + ".5e1d7c0ffee.part");
        Path writing = extracted.resolveSibling("." + extracted.getFileName() + ".5e1d7c0ffef.part");
        Files.write(dead, "half a library".getBytes(StandardCharsets.US_ASCII));
        Files.setLastModifiedTime(dead, java.nio.file.attribute.FileTime.fromMillis(
                System.currentTimeMillis() - Placement.STALE_PART_MS - 60_000));
        Files.write(writing, "a library in the".getBytes(StandardCharsets.US_ASCII));
        Files.setLastModifiedTime(writing, java.nio.file.attribute.FileTime.fromMillis(
                System.currentTimeMillis() - Placement.STALE_PART_MS + 60_000));
        // Found in place, the library is loaded and nothing else is looked at.
        assertEquals(new Run(0, LOADED, ""), start(TEST_JAR, emptyLibraryPath).finish());
        assertEquals(Arrays.asList(dead, writing, extracted), files());

        Files.delete(extracted);
        assertEquals(new Run(0, LOADED, ""), start(TEST_JAR, emptyLibraryPath).finish());
        assertEquals(Arrays.asList(writing, extracted), files());
    }

    @Test
    void closesAFolderThatOthersCouldWrite() throws Exception {
        assertEquals(0, start(TEST_JAR, emptyLibraryPath).finish().exitCode());
        Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwxrwxrwx"));
        assertEquals(new Run(0, LOADED, ""), start(TEST_JAR, emptyLibraryPath).finish());
        assertEquals(OWNER_ONLY, TestFiles.permissions(cache));
    }

    @ParameterizedTest(name = "named by the property: {0}, to nothing: {1}")
    @CsvSource({"false, false", "true, false", "false, true"})
    void refusesALinkInPlaceOfItsFolder(boolean named, boolean dangling, @TempDir Path elsewhere)
            throws Exception {
        List<String> options = new ArrayList<>();
        if (named) {
            cache = home.resolve("natives");
            options.add("-D" + NativeLoader.FOLDER_PROPERTY + "=" + cache);
        }
        Files.createDirectories(cache.getParent());
        Files.createSymbolicLink(cache, dangling ? elsewhere.resolve("gone") : elsewhere);
        Run run = start(TEST_JAR, emptyLibraryPath, options.toArray(new String[0])).finish();
        assertEquals(1, run.exitCode());
        assertTrue(run.stderr().contains(cache + " is not a folder"), run.stderr());
        try (Stream<Path> planted = Files.list(elsewhere)) {
            assertEquals(0, planted.count());
        }
    }

    @Test
    void aRelativeHomeIsTakenFromTheWorkingFolder() throws Exception {
        Run run = launch(home.getParent(), java(JAVA, "-Duser.home=" + home.getFileName(),
                "-Djava.library.path=" + emptyLibraryPath, "-cp", TEST_JAR + ":" + classes(),
                LoaderMain.class.getName()));
        assertEquals(new Run(0, LOADED, ""), run);
        assertTrue(theOneFile().isAbsolute());
    }

    @Test
    void extractsIntoTheFolderThePropertyNames() throws Exception {
        // A relative name, as for the home folder, is taken from the working folder.
        Path chosen = home.resolve("app").resolve("natives");
        Run run = launch(home, java(JAVA, "-Duser.home=" + home.resolve("read-only"),
                "-D" + NativeLoader.FOLDER_PROPERTY + "=app/natives",
                "-Djava.library.path=" + emptyLibraryPath, "-cp", TEST_JAR + ":" + classes(),
                LoaderMain.class.getName()));
        assertEquals(new Run(0, LOADED, ""), run);
        assertFalse(Files.exists(home.resolve("read-only")), "nothing is extracted under the home");
        cache = chosen;
        Path extracted = theOneFile();
        assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(extracted));
        for (Path folder = extracted.getParent(); !folder.equals(chosen.getParent());
                folder = folder.getParent()) {
            assertEquals(OWNER_ONLY, TestFiles.permissions(folder), folder.toString());
        }
    }

    @Test
    void aModularApplicationLoadsTheLibraryFromTheJarOnTheModulePath() throws Exception {
        assumeTrue(ChildJvm.FEATURE >= 9, "Java 8 has no module path");
        List<String> command = new ArrayList<>(Arrays.asList(JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + emptyLibraryPath));
        if (KNOWS_NATIVE_ACCESS) {
            command.add("--enable-native-access=com.kelvra.natives");
        }
        command.addAll(Arrays.asList("--module-path", TEST_JAR + ":" + APP, "-m", APP_MAIN));
        Run run = launch(home, command);
        assertEquals(new Run(0, LOADED, ""), run);
        theOneFile();
    }

    /** This JDK's own jlink links the runtime, of this JDK's modules. */
    @Test
    void jlinkBuildsARuntimeInWhichTheApplicationLoadsTheLibrary(@TempDir Path work) throws Exception {
        assumeFalse(ChildJvm.JLINK.isEmpty(), "Java " + ChildJvm.FEATURE + " here has no jlink: a JRE");
        Path jdk = Paths.get(ChildJvm.JLINK);
        Path runtime = work.resolve("runtime");
        // A JDK without jmods (JDK 24's linkable run-time image) links from its own modules.
        String modules = Files.isDirectory(jdk.resolve("jmods")) ? jdk.resolve("jmods") + ":" : "";
        Run linked = launch(work, jdk.resolve("bin/jlink").toString(), "--module-path",
                modules + TEST_JAR + ":" + APP, "--add-modules", "com.kelvra.check",
                // jlink takes a value that starts with a dash for an option of its own.
                "--add-options", " --enable-native-access=com.kelvra.natives", "--output",
                runtime.toString());
        assertEquals(0, linked.exitCode(), linked.stderr());
        String release = new String(Files.readAllBytes(runtime.resolve("release")), StandardCharsets.UTF_8);
        assertTrue(release.contains("JAVA_VERSION=\"" + ChildJvm.FEATURE), release);
        Run run = launch(home, runtime.resolve("bin/java").toString(), "-Duser.home=" + home,
                "-Djava.library.path=" + emptyLibraryPath, "-m", APP_MAIN);
        assertEquals(new Run(0, LOADED, ""), run);
        // The runtime holds the library as the module's resource; the loader extracts it.
        assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(theOneFile()));
    }

    @Test
    void manyJvmsStartingTogetherShareOneFileAndRerunsAddNone() throws Exception {
        List<Started> jvms = new ArrayList<>();
        for (int i = 0; i < 6; i++) {
            jvms.add(start(TEST_JAR, emptyLibraryPath));
        }
        for (Started jvm : jvms) {
            assertEquals(new Run(0, LOADED, ""), jvm.finish());
        }
        List<Path> after = files();
        assertEquals(1, after.size(), after.toString());
        for (int i = 0; i < 3; i++) {
            assertEquals(new Run(0, LOADED, ""), start(TEST_JAR, emptyLibraryPath).finish());
        }
        assertEquals(after, files());
    }

    /** The natives are the jar's that the classes came from, not the file now at its path. */
    @Test
    void withoutAnEntryForThePlatformSaysWhatItLookedFor() throws Exception {
        Run run = start(RELEASE_JAR, emptyLibraryPath).finish();
        assertEquals(1, run.exitCode());
        assertTrue(run.stderr().contains("java.lang.UnsatisfiedLinkError: no library voskar for "
                + "platform linux-x86-64: not on java.library.path, and the jar has no "
                + "linux-x86-64/libvoskar.so"), run.stderr());
        assertFalse(Files.exists(cache), "nothing is extracted");
    }

    private Path theOneFile() throws IOException {
        List<Path> files = files();
        assertEquals(1, files.size(), files.toString());
        return files.get(0);
    }

    private List<Path> files() throws IOException {
        return TestFiles.filesUnder(cache);
    }

    /** A child JVM that loads voskar from the jar, with its own home and library path. */
    private Started start(Path jar, Path libraryPath, String... options) throws IOException {
        List<String> command = java(JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + libraryPath);
        command.addAll(Arrays.asList(options));
        command.addAll(Arrays.asList("-cp", jar + ":" + classes(), LoaderMain.class.getName()));
        return started(home, command);
    }
}
