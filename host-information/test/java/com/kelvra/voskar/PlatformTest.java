package com.kelvra.voskar;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

class PlatformTest {
    @ParameterizedTest
    @CsvSource({"0, 8", "1, 8", "2, 4", "3, 8"})
    void answersTheTable(int code, int size) {
        assertEquals(size, Platform.sizeof(code));
    }

    @ParameterizedTest
    @ValueSource(ints = {4, -1, Integer.MIN_VALUE, Integer.MAX_VALUE})
    void rejectsEveryOtherCode(int code) {
        IllegalArgumentException e =
                assertThrows(IllegalArgumentException.class, () -> Platform.sizeof(code));
        assertEquals("Invalid sizeof type " + code, e.getMessage());
        assertNull(e.getCause());
    }

    @ParameterizedTest
    @CsvSource({"0, 8", "1, 8", "2, 4", "3, 8"})
    void aValidCodeLeavesAPendingExceptionAlone(int code, int size) {
        int[] result = new int[1];
        Throwable pending = Probe.sizeofAfterPending(code, result);
        assertEquals(size, result[0]);
        assertInstanceOf(IllegalStateException.class, pending);
        assertEquals(Probe.EARLIER, pending.getMessage());
    }

    @ParameterizedTest
    @ValueSource(ints = {4, -1})
    void anInvalidCodeReplacesAPendingException(int code) {
        int[] result = new int[1];
        Throwable pending = Probe.sizeofAfterPending(code, result);
        assertEquals(-1, result[0]);
        assertInstanceOf(IllegalArgumentException.class, pending);
        assertEquals("Invalid sizeof type " + code, pending.getMessage());
        assertNull(pending.getCause());
        assertEquals(0, pending.getSuppressed().length);
    }
}
