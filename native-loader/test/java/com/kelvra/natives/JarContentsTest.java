package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Which jar the entries come from, and that reading them holds no handle on it. */
class JarContentsTest {
    private static final Path TEST_JAR = Paths.get(System.getProperty("kelvra.test.jar"));
    private static final Path RELEASE_JAR = Paths.get(System.getProperty("kelvra.release.jar"));
    private static final Path LIBRARY = Paths.get(System.getProperty("kelvra.test.library"));
    /** The small modular application that depends on the jar. */
    private static final Path APP = Paths.get(System.getProperty("kelvra.test.app"));

    @TempDir Path home;
    @TempDir Path work;

    private Run run(String main, String... args) throws Exception {
        List<String> command = ChildJvm.java(ChildJvm.JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + work, "-cp", work.resolve("kelvra-native.jar") + ":"
                        + ChildJvm.classes(), main);
        command.addAll(java.util.Arrays.asList(args));
        return ChildJvm.launch(work, command);
    }

    private Path extracted() throws Exception {
        List<Path> files = TestFiles.filesUnder(home.resolve(".cache/kelvra-native"));
        assertEquals(1, files.size(), files.toString());
        return files.get(0);
    }

    @Test
    void aJarReplacedOnDiskAfterItsClassesLoadedStillGivesItsOwnLibrary() throws Exception {
        Path jar = Files.copy(TEST_JAR, work.resolve("kelvra-native.jar"));
        // The release's jar, put in its place, has no library for this platform.
        Run run = run(ReplacedJarMain.class.getName(), jar.toString(), RELEASE_JAR.toString());
        assertEquals(new Run(0, "sizeof(2)=4\nloaded from " + extracted() + "\n", ""), run);
        assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(extracted()));
        assertArrayEquals(Files.readAllBytes(RELEASE_JAR), Files.readAllBytes(jar));
    }

    @Test
    void underAClassLoaderOfItsOwnAReplacedJarIsRefusedNotRead() throws Exception {
        Path jar = Files.copy(TEST_JAR, work.resolve("plugin.jar"));
        Run run = ChildJvm.launch(work, ChildJvm.java(ChildJvm.JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + work, "-cp", ChildJvm.classes().toString(),
                ClosedLoaderMain.class.getName(), jar.toString(), TEST_JAR.toString()));
        // The same bytes, in a new file: another jar as far as a load can tell.
        assertEquals(new Run(0, "java.lang.UnsatisfiedLinkError: cannot read linux-x86-64/libvoskar.so"
                + " and linux-x86-64/libvoskar.so.sha256 from " + jar.toRealPath() + ": it is no longer"
                + " the jar these classes were loaded from (it was replaced or removed since); load"
                + " them again through a new class loader\n", ""), run);
    }

    @Test
    void aJarThatCannotBeOpenedFailsWithThatCauseNotAsAnotherJar() throws Exception {
        Path jar = Files.copy(TEST_JAR, work.resolve("plugin.jar"));
        Run run = ChildJvm.launch(work, ChildJvm.java(ChildJvm.JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + work, "-cp", ChildJvm.classes().toString(),
                ClosedLoaderMain.class.getName(), jar.toString(), "--damaged"));
        // The JDK's own words, which differ between releases, as the reason and its cause.
        assertEquals(0, run.exitCode(), run.stderr());
        assertTrue(Pattern.matches(Pattern.quote("java.lang.UnsatisfiedLinkError: cannot read"
                + " linux-x86-64/libvoskar.so and linux-x86-64/libvoskar.so.sha256 from "
                + jar.toRealPath() + ": it cannot be opened: ") + "(.+) <- java.util.zip.ZipException: \\1\n",
                run.stdout()), run.stdout());
    }

    /** This JDK's own jlink links the runtime, of this JDK's modules. */
    @Test
    void aRuntimeImageOfJlinksGivesTheLibraryAsItsModulesResource() throws Exception {
        assumeFalse(ChildJvm.JLINK.isEmpty(), "Java " + ChildJvm.FEATURE + " here has no jlink: a JRE");
        Path jdk = Paths.get(ChildJvm.JLINK);
        Path runtime = work.resolve("runtime");
        // A JDK without jmods (JDK 24's linkable run-time image) links from its own modules.
        String modules = Files.isDirectory(jdk.resolve("jmods")) ? jdk.resolve("jmods") + ":" : "";
        Run linked = ChildJvm.launch(work, jdk.resolve("bin/jlink").toString(), "--module-path",
                modules + TEST_JAR + ":" + APP, "--add-modules", "com.kelvra.check",
                // jlink takes a value that starts with a dash for an option of its own.
                "--add-options", " --enable-native-access=com.kelvra.natives", "--output",
                runtime.toString());
        assertEquals(0, linked.exitCode(), linked.stderr());
        String release = new String(Files.readAllBytes(runtime.resolve("release")), StandardCharsets.UTF_8);
        assertTrue(release.contains("JAVA_VERSION=\"" + ChildJvm.FEATURE), release);
        Run run = ChildJvm.launch(home, runtime.resolve("bin/java").toString(), "-Duser.home=" + home,
                "-Djava.library.path=" + work, "-Dkelvra.native.debug=true", "-m",
                "com.kelvra.check/com.kelvra.check.Main");
        assertEquals(0, run.exitCode(), run.stderr());
        assertEquals("sizeof(2)=4\n", run.stdout());
        // Read through the class loader of the image's module, as the JDK's own loaders keep it.
        assertTrue(Pattern.compile("\n" + Pattern.quote(Trace.PREFIX + "read linux-x86-64/libvoskar.so"
                + " and linux-x86-64/libvoskar.so.sha256 through the class loader ") + "\\S+@[0-9a-f]+\n")
                .matcher(run.stderr()).find(), run.stderr());
        // The runtime holds the library as the module's resource; the loader extracts it.
        assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(extracted()));

        // Where the image's own lib/ holds the library, as a signed application's may, it loads
        // from there, as System.loadLibrary would, and nothing is extracted.
        Path own = Files.copy(LIBRARY, runtime.resolve("lib").resolve(LIBRARY.getFileName()));
        Path fresh = Files.createDirectory(work.resolve("fresh-home"));
        Run boot = ChildJvm.launch(fresh, runtime.resolve("bin/java").toString(), "-Duser.home=" + fresh,
                "-Djava.library.path=" + work, "-Dkelvra.native.debug=true", "-m",
                "com.kelvra.check/com.kelvra.check.Main");
        assertEquals(0, boot.exitCode(), boot.stderr());
        assertTrue(boot.stderr().contains("\nkelvra-native: sun.boot.library.path: " + own + "\n"
                + "kelvra-native: loaded voskar from " + own + " in "), boot.stderr());
        assertEquals(Arrays.asList(), TestFiles.childrenOf(fresh));
    }

    @Test
    void noDescriptorRefersToTheJarOnceItsClassLoaderIsClosed() throws Exception {
        Path jar = Files.copy(TEST_JAR, work.resolve("plugin.jar"));
        Run run = ChildJvm.launch(work, ChildJvm.java(ChildJvm.JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + work, "-cp", ChildJvm.classes().toString(),
                ClosedLoaderMain.class.getName(), jar.toString()));
        // While the class loader is open, it holds the jar itself, once.
        assertEquals(new Run(0, "sizeof(0)=8 from " + extracted() + "\nopen while the loader is: 1\n"
                + "open once it is closed: 0\n", ""), run);
    }
}
