package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Which library on java.library.path wins over the jar's copy: one in a folder the path names
 * absolutely, never one planted in the working folder that the JDK's default {@code .}, an empty
 * entry or another relative one reaches.
 */
class LibraryPathTest {
    private static final Path LIBRARY = LoaderJvm.LIBRARY;
    private static final String LOADED = LoaderJvm.LOADED;

    /** The child's home and working folder, as where a user double-clicked the jar. */
    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    private Run load(String libraryPath) throws Exception {
        return LoaderJvm.load(home, libraryPath);
    }

    private Path plant(String folder) throws Exception {
        Path planted = home.resolve(folder).resolve(LIBRARY.getFileName());
        Files.createDirectories(planted.getParent());
        return Files.copy(LIBRARY, planted);
    }

    @Test
    void aLibraryThatARelativeEntryReachesIsPassedOverForTheJarsCopy() throws Exception {
        // Each relative entry, before and between the absolute one, with a library for each.
        String up = "../" + home.getFileName() + "/up";
        for (String folder : new String[] {".", "lib", "dot-lib", "up"}) {
            plant(folder);
        }
        String path = String.join(":", ".", "", "lib", emptyLibraryPath.toString(), "./dot-lib", up, "");
        assertEquals(new Run(0, LOADED, ""), load(path));
        List<Path> extracted = TestFiles.filesUnder(home.resolve(".cache/kelvra-native"));
        assertEquals(1, extracted.size(), "the jar's copy loaded, none of " + path + ": " + extracted);
        assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(extracted.get(0)));
    }

    @Test
    void aLibraryOnTheLibraryPathWins() throws Exception {
        assertEquals(new Run(0, LOADED, ""), load(LIBRARY.getParent().toString()));
        assertFalse(Files.exists(home.resolve(".cache")), "nothing is extracted");
    }

    /** On a Mac, as the JDK names its libraries: .dylib first, then .jnilib, in each folder. */
    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "libvoskar.dylib libvoskar.jnilib, libvoskar.dylib",
        "libvoskar.jnilib, libvoskar.jnilib",
    })
    void onAMacADylibWinsOverAJnilibOnThePath(String planted, String loaded) throws Exception {
        for (String name : planted.split(" ")) {
            Files.copy(LIBRARY, emptyLibraryPath.resolve(name));
        }
        List<String> command = LoaderJvm.command(home, emptyLibraryPath, LoaderJvm.TEST_JAR,
                "-D" + Trace.PROPERTY + "=true");
        command.addAll(command.size() - 1, Arrays.asList(PlatformMain.class.getName(), "Mac OS X", "aarch64"));
        Run run = ChildJvm.launch(home, command);
        assertEquals(0, run.exitCode(), run.stderr());
        assertTrue(run.stderr().contains("\nkelvra-native: loaded voskar from "
                + emptyLibraryPath.resolve(loaded) + " in "), run.stderr());
        assertFalse(Files.exists(home.resolve("Library")), "nothing is extracted");
    }

    /** Windows' quoted entries, as the JDK reads them there. */
    @Test
    void windowsEntriesAreReadAsTheJdkReadsThem() {
        assertEquals(Arrays.asList("C:\\a;b", "D:\\c", "", "."),
                Arrays.asList(LibraryPath.entries("\"C:\\a;b\";D:\\c;;.", true)));
        assertEquals(Arrays.asList("/a\"b", "", "c"), Arrays.asList(LibraryPath.entries("/a\"b::c", false)));
        assertEquals(Arrays.asList(), Arrays.asList(LibraryPath.entries("", false)));
    }

    @Test
    void theWorkingFolderNamedByItsAbsolutePathWins() throws Exception {
        plant(".");
        assertEquals(new Run(0, LOADED, ""), load(emptyLibraryPath + ":.:" + home));
        assertFalse(Files.exists(home.resolve(".cache")), "nothing is extracted");
    }
}
