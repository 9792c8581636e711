package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * What the loader waits out, in this JVM, with the pauses counted on the wait's clock rather than
 * taken, but where the wait itself is measured: a step that another program may stand in the way
 * of is tried again for two seconds in all, on the keys where it may; anything else fails at once.
 */
class HeldFileTest {
    private static final byte[] BYTES = "the jar's bytes".getBytes(StandardCharsets.US_ASCII);
    @TempDir Path folder;

    @BeforeEach
    void countPauses() {
        Seams.parks = false;
        Seams.skippedNanos = 0;
    }

    @AfterEach
    void takePauses() {
        Seams.parks = true;
        Seams.skippedNanos = 0;
        Trace.to(null);
        Trace.on = false;
    }

    /** A file in the target's place that cannot be renamed over, as Windows has a loaded one. */
    private Path inTheWay() throws IOException {
        Path target = folder.resolve("pixaron.dll");
        Files.createDirectories(target.resolve("held"));
        return target;
    }

    /** The trace's lines, each with the fresh files beside the target as it was printed. */
    private static final class Recorded extends PrintStream {
        final List<String> lines = new ArrayList<>();
        final List<List<String>> fresh = new ArrayList<>();
        private final Path folder;

        Recorded(Path folder) {
            super(new ByteArrayOutputStream());
            this.folder = folder;
        }

        @Override
        public void println(String line) {
            lines.add(line);
            try (Stream<Path> beside = Files.list(folder)) {
                fresh.add(beside.map(path -> path.getFileName().toString())
                        .filter(name -> name.endsWith(".part")).sorted().collect(Collectors.toList()));
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }
    }

    @Test
    void onWindowsARenameThatFailsIsTriedAgainOnTheSameFreshFileForTwoSecondsThenBlamesAnotherProgram()
            throws Exception {
        Path target = inTheWay();
        Recorded trace = new Recorded(folder);
        Trace.to(trace);
        UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class,
                () -> Placement.place(target, BYTES, true, null));
        long paused = 0;
        for (int i = 0; i < trace.lines.size(); i++) {
            Matcher wait = Pattern.compile(Pattern.quote("kelvra-native: waiting ") + "([0-9]+)"
                    + Pattern.quote(" ms for another program: place " + target + ": ") + ".*")
                    .matcher(trace.lines.get(i));
            assertTrue(wait.matches(), trace.lines.get(i));
            long millis = Long.parseLong(wait.group(1));
            // Each the table's, the last cut at the deadline.
            long planned = HeldFile.PAUSES_MS[Math.min(i, HeldFile.PAUSES_MS.length - 1)];
            assertTrue(i == trace.lines.size() - 1 ? millis <= planned : millis == planned,
                    trace.lines.toString());
            paused += millis;
            assertEquals(1, trace.fresh.get(i).size(), "one fresh file, tried again: " + trace.fresh);
            assertEquals(trace.fresh.get(0), trace.fresh.get(i), "the same fresh file: " + trace.fresh);
        }
        assertTrue(paused <= HeldFile.BOUND_MS && trace.lines.size() == 10, trace.lines.toString());
        Matcher message = Pattern.compile(Pattern.quote("cannot place " + target + ": writing,"
                + " renaming over or reading it failed, and still after ") + "([0-9]+)" + Pattern.quote(
                " ms: another program holds it, most often an antivirus scanning a new file."
                + " Start the application again once the scan is done, or have the scanner trust "
                + folder + "; a library on java.library.path, installed with the application, is"
                + " never written at run time")).matcher(error.getMessage());
        assertTrue(message.matches(), error.getMessage());
        assertTrue(Long.parseLong(message.group(1)) >= HeldFile.BOUND_MS, error.getMessage());
        assertTrue(error.getCause() instanceof IOException, String.valueOf(error.getCause()));
        assertEquals(0, TestFiles.filesUnder(folder).size(), "no fresh file is left behind");
    }

    /** With the pauses taken, and a shorter bound, which the pauses' table outlasts. */
    @Test
    void theWaitLastsAsLongAsItSaysOnTheClock() throws Exception {
        Seams.parks = true;
        Seams.boundMs = 400;
        Path target = inTheWay();
        long begun = System.nanoTime();
        UnsatisfiedLinkError error;
        try {
            error = assertThrows(UnsatisfiedLinkError.class, () -> Placement.place(target, BYTES, true, null));
        } finally {
            Seams.boundMs = HeldFile.BOUND_MS;
        }
        long took = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - begun);
        Matcher said = Pattern.compile(".*, and still after ([0-9]+) ms: .*").matcher(error.getMessage());
        assertTrue(said.matches(), error.getMessage());
        long waited = Long.parseLong(said.group(1));
        assertTrue(waited >= 400 && waited <= took, waited + " ms said, " + took + " ms taken");
    }

    @Test
    void anInterruptEndsTheWaitSaysSoAndStaysSet() throws Exception {
        Seams.parks = true;
        Path target = inTheWay();
        Thread.currentThread().interrupt();
        UnsatisfiedLinkError error;
        try {
            error = assertThrows(UnsatisfiedLinkError.class, () -> Placement.place(target, BYTES, true, null));
        } finally {
            assertTrue(Thread.interrupted(), "the interrupt is kept");
        }
        assertEquals("cannot place " + target + ": writing, renaming over or reading it failed, and"
                + " the wait for another program was interrupted after 0 ms (the thread's interrupt"
                + " is kept set)", error.getMessage());
        assertEquals(0, TestFiles.filesUnder(folder).size(), "no fresh file is left behind");
    }

    @Test
    void elsewhereARenameThatFailsFailsAtOnceWithItsCause() throws Exception {
        Path target = inTheWay();
        IOException error = assertThrows(IOException.class, () -> Placement.place(target, BYTES, false, null));
        assertEquals(0, Seams.skippedNanos, String.valueOf(error));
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
            Path copy = folder.resolve(digest).resolve(file);
            assertTrue(error.getMessage().endsWith(Failures.loadHint(platform,
                    Failures.systemWords((UnsatisfiedLinkError) error.getCause(), copy.toString()),
                    copy.toFile())), error.getMessage());
        } finally {
            if (was == null) {
                System.clearProperty(NativeLoader.FOLDER_PROPERTY);
            } else {
                System.setProperty(NativeLoader.FOLDER_PROPERTY, was);
            }
        }
        assertEquals(0, Seams.skippedNanos);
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
