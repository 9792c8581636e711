package com.kelvra.voskar;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class ThrowByNameTest {
    @ParameterizedTest
    @CsvSource({
        "java/lang/IllegalStateException, boom, java.lang.IllegalStateException",
        "java/lang/UnsupportedOperationException, Grüße €, java.lang.UnsupportedOperationException",
    })
    void raisesTheNamedClassWithTheMessage(String name, String message, String className) {
        for (boolean pendingFirst : new boolean[] {false, true}) {
            Throwable pending = Probe.throwByName(name, message, pendingFirst);
            assertEquals(className, pending.getClass().getName());
            assertEquals(message, pending.getMessage());
            assertNull(pending.getCause(), "a replaced exception is not chained");
            assertEquals(0, pending.getSuppressed().length);
        }
    }

    @Test
    void anUnknownClassLeavesTheLookupsOwnError() {
        Throwable pending = Probe.throwByName("com/kelvra/NoSuchClass", "lost", true);
        assertInstanceOf(NoClassDefFoundError.class, pending);
        assertTrue(pending.getMessage().contains("com/kelvra/NoSuchClass"), pending.getMessage());
    }
}
