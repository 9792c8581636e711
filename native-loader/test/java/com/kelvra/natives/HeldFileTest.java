package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * What the loader waits out, in this JVM, with the pauses counted rather than taken: a step that
 * another program may stand in the way of is tried again for two seconds in all, on the keys
 * where it may; anything else fails at once.
 */
class HeldFileTest {
    private static final byte[] BYTES = "the jar's bytes".getBytes(StandardCharsets.US_ASCII);
    @TempDir Path folder;

    @BeforeEach
    void countPauses() {
        HeldFile.parks = false;
        HeldFile.paused = 0;
    }

    @AfterEach
    void takePauses() {
        HeldFile.parks = true;
        Trace.to(System.err);
        Trace.on = false;
    }

    /** A file in the target's place that cannot be renamed over, as Windows has a loaded one. */
    private Path inTheWay() throws IOException {
        Path target = folder.resolve("pixaron.dll");
        Files.createDirectories(target.resolve("held"));
        return target;
    }

    @Test
    void onWindowsARenameThatFailsIsTriedAgainForTwoSecondsThenBlamesAnotherProgram() throws Exception {
        Path target = inTheWay();
        ByteArrayOutputStream trace = new ByteArrayOutputStream();
        Trace.to(new PrintStream(trace, true, "UTF-8"));
        UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class,
                () -> Placement.place(target, BYTES, true));
        assertEquals(2000, HeldFile.paused);
        String[] waits = new String(trace.toByteArray(), StandardCharsets.UTF_8).split("\n");
        assertEquals(HeldFile.PAUSES_MS.length, waits.length, Arrays.toString(waits));
        for (int i = 0; i < waits.length; i++) {
            assertTrue(waits[i].startsWith("kelvra-native: waiting " + HeldFile.PAUSES_MS[i]
                    + " ms for another program: place " + target + ": "), waits[i]);
        }
        assertEquals("cannot place " + target + ": writing or renaming over it failed, and still after"
                + " 2000 ms: another program holds it, most often an antivirus scanning a new file."
                + " Start the application again once the scan is done, or have the scanner trust "
                + folder + "; a library on java.library.path, installed with the application, is"
                + " never written at run time", error.getMessage());
        assertTrue(error.getCause() instanceof IOException, String.valueOf(error.getCause()));
        assertEquals(0, TestFiles.filesUnder(folder).size(), "no fresh file is left behind");
    }

    @Test
    void elsewhereARenameThatFailsFailsAtOnceWithItsCause() throws Exception {
        Path target = inTheWay();
        IOException error = assertThrows(IOException.class, () -> Placement.place(target, BYTES, false));
        assertEquals(0, HeldFile.paused, String.valueOf(error));
        assertTrue(error.getMessage().startsWith(target + " is in the way of the copy: a folder"
                + " that cannot be replaced ("), error.getMessage());
        assertTrue(error.getCause() instanceof java.nio.file.FileSystemException, String.valueOf(error.getCause()));
        assertEquals(0, TestFiles.filesUnder(folder).size(), "no fresh file is left behind");
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"win32-x86-64 pixaron.dll", "darwin-aarch64 libvoskar.dylib", "linux-x86-64 libvoskar.so"})
    void aLoadThatTheSystemRefusesOfAWholeFileFailsAtOnce(String platformAndFile) throws Exception {
        String platform = platformAndFile.split(" ")[0];
        String file = platformAndFile.split(" ")[1];
        String digest = String.format("%064x", 1);
        String was = System.setProperty(NativeLoader.FOLDER_PROPERTY, folder.toString());
        try {
            UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class,
                    () -> Copies.load(platform, file, BYTES, digest));
            assertTrue(error.getMessage().startsWith("cannot load " + folder.resolve(digest).resolve(file)
                    + ": "), error.getMessage());
            assertTrue(error.getMessage().endsWith(Failures.loadHint(platform)), error.getMessage());
        } finally {
            if (was == null) {
                System.clearProperty(NativeLoader.FOLDER_PROPERTY);
            } else {
                System.setProperty(NativeLoader.FOLDER_PROPERTY, was);
            }
        }
        assertEquals(0, HeldFile.paused);
    }

    @Test
    void aFileRefusedToLoadIsAnotherProgramsDoingOnlyWhereItIsGoneChangedOrLocked() throws Exception {
        Path file = Files.write(folder.resolve("libvoskar.so"), BYTES);
        assertNull(HeldFile.otherProgram(file, BYTES), "whole and readable: the system's refusal");
        Files.write(file, "cleaned".getBytes(StandardCharsets.US_ASCII));
        assertEquals(HeldFile.GONE, HeldFile.otherProgram(file, BYTES));
        Files.delete(file);
        assertEquals(HeldFile.GONE, HeldFile.otherProgram(file, BYTES));
        List<Path> left = TestFiles.filesUnder(folder);
        assertEquals(0, left.size(), left.toString());
    }
}
