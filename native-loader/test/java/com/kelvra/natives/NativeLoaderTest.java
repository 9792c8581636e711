package com.kelvra.natives;

import static com.kelvra.natives.LoaderJvm.RELEASE_JAR;
import static com.kelvra.natives.LoaderJvm.cache;
import static com.kelvra.natives.LoaderJvm.start;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The loader's flow, where no class below it decides: what a load without a library says. */
class NativeLoaderTest {
    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    @Test
    void withoutAnEntryForThePlatformSaysWhatItLookedFor() throws Exception {
        Run run = start(home, emptyLibraryPath, RELEASE_JAR).finish();
        assertEquals(1, run.exitCode());
        assertTrue(run.stderr().contains("java.lang.UnsatisfiedLinkError: no library voskar for "
                + "platform linux-x86-64: not on java.library.path, and the jar has no "
                + "linux-x86-64/libvoskar.so"), run.stderr());
        assertFalse(Files.exists(cache(home)), "nothing is extracted");
    }
}
