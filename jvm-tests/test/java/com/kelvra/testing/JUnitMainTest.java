package com.kelvra.testing;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.params.provider.Arguments.arguments;

import java.io.File;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class JUnitMainTest {
    private static final String FIXTURES = System.getProperty("kelvra.test.fixtures");
    private static final String PACKAGE = "com.kelvra.testing.fixtures.";

    static Stream<Arguments> runs() {
        // what is named, how the run ends, what it prints (an empty folder: the temporary one)
        return Stream.of(
                arguments(Arrays.asList("--select-class", PACKAGE + "PassingTest"), JUnitMain.PASSED,
                        Arrays.asList("PassingTest", "  passes() SUCCESSFUL", "    [2] 2 SUCCESSFUL",
                                "  assumesWhatDoesNotHold() ABORTED: Assumption failed: the fixture's assumption",
                                "4 tests found: 3 successful, 0 failed, 1 aborted, 0 skipped; 0 containers failed")),
                arguments(Arrays.asList("--select-class", PACKAGE + "FailingTest"), JUnitMain.FAILED,
                        Arrays.asList("  passes() SUCCESSFUL",
                                "org.opentest4j.AssertionFailedError: the fixture's failure ==> expected: <1> but was: <2>",
                                "2 tests found: 1 successful, 1 failed, 0 aborted, 0 skipped; 0 containers failed")),
                arguments(Arrays.asList("--select-class", PACKAGE + "FailingSetupTest"), JUnitMain.FAILED,
                        Arrays.asList("java.lang.IllegalStateException: the fixture's setup",
                                "1 tests found: 0 successful, 0 failed, 0 aborted, 0 skipped; 1 containers failed")),
                arguments(Arrays.asList("--scan-classpath", FIXTURES), JUnitMain.FAILED,
                        Arrays.asList("PassingTest", "FailingTest", "FailingSetupTest",
                                "7 tests found: 4 successful, 1 failed, 1 aborted, 0 skipped; 1 containers failed")),
                arguments(Arrays.asList("--scan-classpath", ""), JUnitMain.NOTHING_RUN,
                        Arrays.asList("0 tests found: 0 successful, 0 failed, 0 aborted, 0 skipped; 0 containers failed",
                                "No test found")),
                arguments(Arrays.asList("--select-class"), JUnitMain.NOTHING_RUN,
                        Arrays.asList("JUnitMain: --select-class names nothing")),
                arguments(Arrays.asList("--tests", PACKAGE + "PassingTest"), JUnitMain.NOTHING_RUN,
                        Arrays.asList("JUnitMain: unknown option --tests")),
                arguments(Arrays.asList(), JUnitMain.NOTHING_RUN,
                        Arrays.asList("JUnitMain: no class or folder given")));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("runs")
    void endsAndPrintsAsTheTestsDid(List<String> named, int exitCode, List<String> lines, @TempDir Path empty)
            throws Exception {
        List<String> command = new ArrayList<>(Arrays.asList(ChildJvm.JAVA, "-cp",
                FIXTURES + File.pathSeparator + System.getProperty("java.class.path"), JUnitMain.class.getName()));
        for (String word : named) {
            command.add(word.isEmpty() ? empty.toString() : word);
        }
        ChildJvm.Run run = ChildJvm.launch(empty, ChildJvm.java(command.toArray(new String[0])));
        String printed = run.stdout() + run.stderr();
        assertEquals(exitCode, run.exitCode(), printed);
        List<String> printedLines = Arrays.asList(printed.split("\\R"));
        for (String line : lines) {
            assertTrue(printedLines.contains(line), "no line \"" + line + "\" in:\n" + printed);
        }
        assertFalse(printed.contains("a class not named as a test ran"), printed);
    }

    @Test
    void aChildThatRunsPastItsLimitIsEndedAndFailsNamingItsCommand(@TempDir Path folder) throws Exception {
        ChildJvm.Started sleeping = ChildJvm.started(folder, Arrays.asList("sh", "-c", "echo begun >&2; exec sleep 30"));
        long start = System.nanoTime();
        IllegalStateException error = assertThrows(IllegalStateException.class, () -> sleeping.finish(1));
        assertTrue(System.nanoTime() - start < 20_000_000_000L, "it waited out the sleep");
        assertEquals("[sh, -c, echo begun >&2; exec sleep 30] did not end within 1 s, and was ended; its"
                + " stderr:\nbegun\n", error.getMessage());
    }
}
