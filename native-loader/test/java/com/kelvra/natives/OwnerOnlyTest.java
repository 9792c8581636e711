package com.kelvra.natives;

import static com.kelvra.natives.LoaderJvm.LIBRARY;
import static com.kelvra.natives.LoaderJvm.LOADED;
import static com.kelvra.natives.LoaderJvm.cache;
import static com.kelvra.natives.LoaderJvm.load;
import static com.kelvra.natives.LoaderJvm.theOneFile;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Every folder the loader uses is its owner's alone, made so or made so again. */
class OwnerOnlyTest {
    private static final String OWNER_ONLY = "rwx------";

    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    @Test
    void extractsIntoAFolderOnlyItsUserCanReach() throws Exception {
        assertEquals(new Run(0, LOADED, ""), load(home, emptyLibraryPath));
        Path extracted = theOneFile(cache(home));
        assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(extracted));
        assertEquals(cache(home), extracted.getParent().getParent());
        for (Path folder = extracted.getParent(); !folder.equals(cache(home).getParent());
                folder = folder.getParent()) {
            assertEquals(OWNER_ONLY, TestFiles.permissions(folder), folder.toString());
        }
    }

    @Test
    void closesAFolderThatOthersCouldWrite() throws Exception {
        assertEquals(0, load(home, emptyLibraryPath).exitCode());
        Files.setPosixFilePermissions(cache(home), PosixFilePermissions.fromString("rwxrwxrwx"));
        assertEquals(new Run(0, LOADED, ""), load(home, emptyLibraryPath));
        assertEquals(OWNER_ONLY, TestFiles.permissions(cache(home)));
    }
}
