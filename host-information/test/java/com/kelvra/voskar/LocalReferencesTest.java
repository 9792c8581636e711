package com.kelvra.voskar;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Counts the local references each routine creates and deletes, on a JNIEnv of the test's own. */
class LocalReferencesTest {
    @ParameterizedTest(name = "{0}")
    @CsvSource({
        // case, routine, code, platform expert device, created, deleted, left besides the
        // result, result alive
        "a class found and raised,         throwByName,                0,           true,  1, 1, 0, 0",
        "a class not found,                'throwByName, missing class', 0,         true,  0, 0, 0, 0",
        "a valid size code,                sizeof,                     2,           true,  0, 0, 0, 0",
        "an invalid size code,             sizeof,                     4,           true,  1, 1, 0, 0",
        "the most negative size code,      sizeof,                     -2147483648, true,  1, 1, 0, 0",
        "a serial number,                  getQuimbar,                 0,           true,  1, 0, 0, 1",
        "no serial number,                 getQuimbar,                 0,           false, 1, 0, 0, 1",
        "a leaking control is seen,        a leak,                     0,           true,  1, 0, 1, 0",
    })
    void onlyTheResultStaysAlive(String name, String routine, int code, boolean device,
            long created, long deleted, long left, long resultAlive) {
        Probe.setRegistry(device, true, "C02XK1ABJG5H");
        assertArrayEquals(new long[] {created, deleted, left, resultAlive},
                Probe.localReferences(routine, code));
    }
}
