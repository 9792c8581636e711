package com.kelvra.natives;

import static com.kelvra.natives.LoaderJvm.LOADED;
import static com.kelvra.natives.LoaderJvm.cache;
import static com.kelvra.natives.LoaderJvm.load;
import static com.kelvra.natives.LoaderJvm.theOneFile;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.kelvra.testing.ChildJvm.Run;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** How a copy is put in place: a fresh file and a rename, and what dead JVMs left behind. */
class PlacementTest {
    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    @Test
    void removesTheFreshFileOfAJvmThatDiedWritingItButNotOfOneStillWriting() throws Exception {
        assertEquals(0, load(home, emptyLibraryPath).exitCode());
        Path extracted = theOneFile(cache(home));
        Path dead = extracted.resolveSibling("." + extracted.getFileName() + ".5e1d7c0ffee.part");
        Path writing = extracted.resolveSibling("." + extracted.getFileName() + ".5e1d7c0ffef.part");
        Files.write(dead, "half a library".getBytes(StandardCharsets.US_ASCII));
        Files.setLastModifiedTime(dead, FileTime.fromMillis(
                System.currentTimeMillis() - Placement.STALE_PART_MS - 60_000));
        Files.write(writing, "a library in the".getBytes(StandardCharsets.US_ASCII));
        Files.setLastModifiedTime(writing, FileTime.fromMillis(
                System.currentTimeMillis() - Placement.STALE_PART_MS + 60_000));
        // Found in place, the library is loaded and nothing else is looked at.
        assertEquals(new Run(0, LOADED, ""), load(home, emptyLibraryPath));
        assertEquals(Arrays.asList(dead, writing, extracted), TestFiles.filesUnder(cache(home)));

        Files.delete(extracted);
        assertEquals(new Run(0, LOADED, ""), load(home, emptyLibraryPath));
        assertEquals(Arrays.asList(writing, extracted), TestFiles.filesUnder(cache(home)));
    }
}
