package com.kelvra.voskar;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.params.provider.Arguments.arguments;

import com.kelvra.testing.ChildJvm;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class QuimbarTest {
    private static final String TWELVE = "C02XK1ABJG5H";
    private static final String THIRTY_NINE = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABC";

    static Stream<Arguments> registries() {
        // name, device, property, serial in the registry, string returned, what "Serial=%s" shows
        return Stream.of(
                arguments("12 ASCII characters", true, true, TWELVE, TWELVE, TWELVE),
                arguments("39 characters fit", true, true, THIRTY_NINE, THIRTY_NINE, THIRTY_NINE),
                arguments("40 characters do not", true, true, THIRTY_NINE + "D", "", ""),
                arguments("Latin-1 accents", true, true, "Café", "Café", "Caf\u00e9"),
                arguments("Latin-1 that looks like UTF-8", true, true, "XÃ©Y", "XÃ©Y", "X\u00c3\u00a9Y"),
                arguments("39 characters above 0x7F", true, true, times(39, "ÿ"), times(39, "ÿ"),
                        times(39, "\u00ff")),
                arguments("a character outside Latin-1", true, true, "C0€1", "", ""),
                arguments("no platform expert device", false, true, TWELVE, "", ""),
                arguments("no serial number property", true, false, TWELVE, "", ""),
                arguments("an empty serial number", true, true, "", "", ""));
    }

    private static String times(int count, String text) {
        return String.join("", Collections.nCopies(count, text));
    }

    /** Each registry's line of stdout and of stderr, by its name: one child JVM reads them all. */
    private static final Map<String, String[]> RUNS = new HashMap<>();

    @BeforeAll
    static void runEveryRegistryInOneChildJvm() throws Exception {
        List<String> args = new ArrayList<>(Arrays.asList("quimbar"));
        List<String> names = new ArrayList<>();
        registries().map(Arguments::get).forEach(registry -> {
            names.add((String) registry[0]);
            args.addAll(Arrays.asList(String.valueOf(registry[1]), String.valueOf(registry[2]),
                    ProbeMain.toCodeUnits((String) registry[3])));
        });
        ChildJvm.Run run = ProbeJvm.run(args.toArray(new String[0]));
        assertEquals(0, run.exitCode(), run.stderr());
        // Every serial line ends in a line break, and no serial holds one.
        String[] stdout = run.stdoutBytes().split("\n", -1);
        String[] stderr = run.stderr().split(System.lineSeparator(), -1);
        assertEquals(names.size() + 1, stdout.length, run.stdoutBytes());
        assertEquals(names.size() + 1, stderr.length, run.stderr());
        for (int i = 0; i < names.size(); i++) {
            RUNS.put(names.get(i), new String[] {stdout[i], stderr[i]});
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("registries")
    void returnsAndPrintsTheSerial(String name, boolean device, boolean property, String serial,
            String returned, String printedLatin1) {
        String[] run = RUNS.get(name);
        assertEquals("Serial=" + printedLatin1, run[0]);
        assertEquals(String.format("returned=%s live=0 misuses=0", ProbeMain.toCodeUnits(returned)),
                run[1]);
    }

    @Test
    void copySerialNumberIgnoresANullAddress() {
        assertFalse(Probe.copySerialNumberToNullTouchesPlatform());
    }

    @Test
    void answersManyThreadsAtOnce() throws Exception {
        ChildJvm.Run run = ProbeJvm.run("threads", TWELVE);
        assertEquals(0, run.exitCode(), run.stderr());
        assertEquals(times(ProbeMain.THREADS * ProbeMain.CALLS, "Serial=" + TWELVE + "\n"),
                run.stdoutBytes());
        assertEquals(String.format("live=0 misuses=0%n"), run.stderr());
    }
}
