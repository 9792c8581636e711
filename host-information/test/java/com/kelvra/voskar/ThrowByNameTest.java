package com.kelvra.voskar;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.assertFalse;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class ThrowByNameTest {
    /** What HotSpot's checked JNI prints when a native frame holds more local references than it may. */
    private static final String LOCAL_REFERENCE_WARNING = "WARNING: JNI local refs:";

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

    @Test
    void keepsNoLocalReference() throws Exception {
        ChildJvm.Result leaky = ChildJvm.run("leak-class-references", "100");
        assertTrue(leaky.stdoutBytes().contains(LOCAL_REFERENCE_WARNING),
                "the JVM reports a leak: " + leaky.stdoutBytes());

        ChildJvm.Result raises = ChildJvm.run("throw-repeatedly", "100");
        assertEquals(0, raises.exitCode(), raises.stderr());
        assertFalse(raises.stdoutBytes().contains("WARNING"), raises.stdoutBytes());
    }
}
