package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The load's own retry, end to end: another program removes, changes or holds unreadable the
 * copy between its check and its load (LoadRetryMain), on each platform's key. A few times, and
 * the copy loads after a wait for each, traced; for ever, and the load fails after the bound,
 * naming what happened.
 */
class LoadRetryTest {
    private static final Pattern WAIT = Pattern.compile("kelvra-native: waiting [0-9]+ ms for"
            + " another program: (load|read) (\\S+): (.*)");
    @TempDir Path work;

    @ParameterizedTest(name = "{0}, {1} {2}")
    @CsvSource({
        "win32-x86-64 pixaron.dll, removed, 3",
        "darwin-aarch64 libvoskar.dylib, removed, 3",
        "linux-x86-64 libvoskar.so, removed, 3",
        "win32-x86-64 pixaron.dll, changed, 2",
        "darwin-aarch64 libvoskar.dylib, changed, 2",
        "linux-x86-64 libvoskar.so, changed, 2",
        "win32-x86-64 pixaron.dll, unreadable, 1",
        "darwin-aarch64 libvoskar.dylib, unreadable, 1",
        "linux-x86-64 libvoskar.so, unreadable, 1",
    })
    void aCopyThatAnotherProgramTakesAWhileLoadsAfterAWaitForEachTry(String key, String kind,
            int times) throws Exception {
        Path copy = copy(key);
        Run run = run(key, kind, Integer.toString(times));
        assertEquals(new Run(0, "loaded " + copy + "\n", run.stderr()), run, run.stderr());
        List<String> loadWaits = waits(run.stderr(), "load");
        String why = kind.equals("unreadable") ? HeldFile.LOCKED : HeldFile.GONE;
        assertEquals(times, loadWaits.size(), run.stderr());
        for (String wait : loadWaits) {
            assertEquals("load " + copy + ": " + why, wait);
        }
    }

    @ParameterizedTest(name = "{0}, {1} for ever")
    @CsvSource({
        "win32-x86-64 pixaron.dll, removed",
        "darwin-aarch64 libvoskar.dylib, changed",
        "linux-x86-64 libvoskar.so, removed",
        "win32-x86-64 pixaron.dll, unreadable",
        "linux-x86-64 libvoskar.so, unreadable",
    })
    void aCopyThatAnotherProgramAlwaysTakesFailsAfterTheBoundNamingWhatHappened(String key, String kind)
            throws Exception {
        Path copy = copy(key);
        Run run = run(key, kind, "ever");
        assertEquals(1, run.exitCode(), run.stdout() + run.stderr());
        Matcher message = (kind.equals("unreadable")
                // The bound may end the wait for its load or for its check.
                ? Pattern.compile("cannot (?:load|read) " + Pattern.quote(copy + ": " + HeldFile.LOCKED
                        + ", and still after ") + "([0-9]+) ms: another program holds it, .*\n")
                : Pattern.compile(Pattern.quote("cannot load " + copy + ": it was removed or"
                        + " changed each time after it was written (") + "[0-9]+ times in ([0-9]+)"
                        + Pattern.quote(" ms), as an antivirus that quarantines it does; no wait"
                        + " outlasts that. Sign the library and ship it on java.library.path, where"
                        + " nothing is written at run time (the README's \"Inside a signed Windows"
                        + " application\"), or have the antivirus trust " + copy.getParent())
                        + "\n")).matcher(run.stdout());
        assertTrue(message.matches(), run.stdout());
        assertTrue(Long.parseLong(message.group(1)) >= HeldFile.BOUND_MS, run.stdout());
        assertTrue(waits(run.stderr(), "load").size() + waits(run.stderr(), "read").size() > 3,
                run.stderr());
    }

    /** Where the copy goes: in the folder named for the library's hash. */
    private Path copy(String key) throws Exception {
        return work.resolve("folder").resolve(LoadRetryMain.hex(Files.readAllBytes(LoaderJvm.LIBRARY)))
                .resolve(key.split(" ")[1]);
    }

    /**
     * LoadRetryMain run. Where root runs the tests, an unreadable copy is so to it only without
     * the capabilities that let root read any file: the child runs without them.
     */
    private Run run(String key, String kind, String times) throws Exception {
        List<String> command = new ArrayList<>();
        if (kind.equals("unreadable") && TestFiles.root(work)) {
            command.addAll(Arrays.asList("setpriv", "--bounding-set=-dac_override,-dac_read_search"));
        }
        command.addAll(ChildJvm.java(ChildJvm.JAVA, "-cp", LoaderJvm.TEST_JAR + ":" + ChildJvm.classes(),
                LoadRetryMain.class.getName(), key.split(" ")[0], key.split(" ")[1],
                LoaderJvm.LIBRARY.toString(), work.resolve("folder").toString(), kind, times));
        return ChildJvm.launch(work, command);
    }

    /** What each wait of the step was for, in the trace. */
    private static List<String> waits(String trace, String step) {
        List<String> found = new ArrayList<>();
        for (String line : trace.split("\n")) {
            Matcher wait = WAIT.matcher(line);
            if (wait.matches() && wait.group(1).equals(step)) {
                found.add(step + " " + wait.group(2) + ": " + wait.group(3));
            }
        }
        return found;
    }
}
