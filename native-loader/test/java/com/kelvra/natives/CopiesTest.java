package com.kelvra.natives;

import static com.kelvra.natives.LoaderJvm.LIBRARY;
import static com.kelvra.natives.LoaderJvm.LOADED;
import static com.kelvra.natives.LoaderJvm.TEST_JAR;
import static com.kelvra.natives.LoaderJvm.cache;
import static com.kelvra.natives.LoaderJvm.load;
import static com.kelvra.natives.LoaderJvm.theOneFile;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import com.kelvra.testing.ChildJvm.Started;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The copy in the folder: checked against the jar's bytes before every load, shared by JVMs. */
class CopiesTest {
    private static final int TOGETHER = 6;

    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    @ParameterizedTest
    @ValueSource(strings = {"damaged", "another library", "first byte", "byte 4100", "last byte"})
    void replacesAnExtractedFileThatDiffersFromTheJar(String how) throws Exception {
        assertEquals(0, load(home, emptyLibraryPath).exitCode());
        Path extracted = theOneFile(cache(home));
        if (how.equals("damaged")) {
            Files.write(extracted, "not a library".getBytes(StandardCharsets.US_ASCII));
        } else if (how.equals("another library")) {
            Files.copy(LIBRARY.resolveSibling("../platform/macos-fake/libmacos-fake.so").normalize(),
                    extracted, StandardCopyOption.REPLACE_EXISTING);
        } else {
            // Of the same size: only comparing every byte finds it.
            byte[] bytes = Files.readAllBytes(extracted);
            int at = how.equals("first byte") ? 0 : how.equals("last byte") ? bytes.length - 1 : 4100;
            bytes[at] ^= 1;
            Files.write(extracted, bytes);
        }
        assertEquals(new Run(0, LOADED, ""), load(home, emptyLibraryPath));
        assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(theOneFile(cache(home))));
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"an empty folder", "a folder with a file"})
    void aFolderInPlaceOfTheCopyIsNamedToBeRemoved(String what) throws Exception {
        assertEquals(0, load(home, emptyLibraryPath).exitCode());
        Path copy = theOneFile(cache(home));
        Files.delete(copy);
        Files.createDirectory(copy);
        if (what.equals("a folder with a file")) {
            Files.createFile(copy.resolve("kept"));
        }
        Run run = load(home, emptyLibraryPath);
        assertEquals(1, run.exitCode(), run.stderr());
        String told = "cannot extract libvoskar.so into " + copy.getParent() + ": " + copy
                + " is in the way of the copy: a folder that cannot be replaced (";
        int at = run.stderr().indexOf(told);
        assertTrue(at >= 0, run.stderr());
        assertTrue(run.stderr().startsWith("): remove it. Name a folder where this user may write",
                run.stderr().indexOf(')', at + told.length())), run.stderr());
        assertEquals(Arrays.asList(copy), TestFiles.childrenOf(copy.getParent()), "no fresh file is left");
    }

    @Test
    void manyJvmsLoadingTogetherShareOneFileAndRerunsAddNone(@TempDir Path gate) throws Exception {
        // Each waits at the gate until all have started, so that their loads overlap.
        List<Started> jvms = new ArrayList<>();
        for (int i = 0; i < TOGETHER; i++) {
            List<String> command = ChildJvm.java(ChildJvm.JAVA, "-Duser.home=" + home,
                    "-Djava.library.path=" + emptyLibraryPath, "-cp", TEST_JAR + ":" + ChildJvm.classes(),
                    GatedLoaderMain.class.getName(), gate.toString(), Integer.toString(TOGETHER));
            jvms.add(ChildJvm.started(home, command));
        }
        for (Started jvm : jvms) {
            assertEquals(new Run(0, LOADED, ""), jvm.finish());
        }
        Path after = theOneFile(cache(home));
        for (int i = 0; i < 3; i++) {
            assertEquals(new Run(0, LOADED, ""), load(home, emptyLibraryPath));
        }
        assertEquals(after, theOneFile(cache(home)));
    }
}
