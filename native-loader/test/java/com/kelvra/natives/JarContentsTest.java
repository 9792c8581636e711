package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Which jar the entries come from, and that reading them holds no handle on it. */
class JarContentsTest {
    private static final Path TEST_JAR = Paths.get(System.getProperty("kelvra.test.jar"));
    private static final Path RELEASE_JAR = Paths.get(System.getProperty("kelvra.release.jar"));
    private static final Path LIBRARY = Paths.get(System.getProperty("kelvra.test.library"));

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
