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
        Run run = start(home, emptyLibraryPath, RELEASE_JAR, "-D" + Trace.PROPERTY + "=true").finish();
        String error = "no library voskar for platform linux-x86-64: not on java.library.path, and"
                + " the jar has no linux-x86-64/libvoskar.so";
        assertEquals(1, run.exitCode());
        assertTrue(run.stderr().contains("java.lang.UnsatisfiedLinkError: " + error), run.stderr());
        // The trace's last lines: what the jar lacks, and the failure, before the error.
        assertTrue(LoaderJvm.steady(run.stderr()).startsWith(Trace.PREFIX + LoaderJvm.firstLine()
                + "\n" + Trace.PREFIX + LoaderJvm.bootLine() + "\n" + Trace.PREFIX
                + "java.library.path: no libvoskar.so in its absolute folders: " + emptyLibraryPath
                + "\n" + Trace.PREFIX + "the jar has no linux-x86-64/libvoskar.so or"
                + " linux-x86-64/libvoskar.so.sha256 (looked for from " + RELEASE_JAR
                + ", kept open as the JVM keeps it)\n" + Trace.PREFIX + "failed: " + error + "\n"),
                run.stderr());
        assertFalse(Files.exists(cache(home)), "nothing is extracted");
    }

    @Test
    void aLibraryThatARelativeEntryReachedIsNamedAsPassedOver() throws Exception {
        Files.copy(LoaderJvm.LIBRARY, home.resolve(LoaderJvm.LIBRARY.getFileName()));
        Run run = start(home, emptyLibraryPath + ":.", RELEASE_JAR).finish();
        assertEquals(1, run.exitCode());
        assertTrue(run.stderr().contains("java.lang.UnsatisfiedLinkError: no library voskar for "
                + "platform linux-x86-64: passed over ./libvoskar.so, which java.library.path"
                + " reaches only by a relative entry (name its folder by an absolute path), and the"
                + " jar has no linux-x86-64/libvoskar.so"), run.stderr());
    }
}
