package com.kelvra.tessaron.resolution;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The shipped DLL's entry, called by the JVM on a fake display with a table of modes. */
class PixaronImageTest {
    private static final int[] START = {1024, 768};
    private static final int SUCCESSFUL = 0;
    private static final int BAD_MODE = -2;
    private static final int WIDTH_AND_HEIGHT = 0x00180000;
    // Where DEVMODEA keeps what the entry sets.
    private static final int SIZE_AT = 36;
    private static final int DRIVER_EXTRA_AT = 38;
    private static final int FIELDS_AT = 40;
    private static final int WIDTH_AT = 108;
    private static final int HEIGHT_AT = 112;

    // The stack cookie that Windows replaces at load, by the DLL's width.
    private static final long DEFAULT_COOKIE_32 = 0xBB40E64EL;
    private static final long DEFAULT_COOKIE_64 = 0x00002B992DDFA232L;
    private static final String QUERY = "USER32.dll!EnumDisplaySettingsA";

    @BeforeEach
    void startAt1024By768() {
        DisplayProbe.reset(START[0], START[1]);
        ImageProbe.takeGuardPassed();
    }

    private static String report(int width, int height) {
        return "Screen resolution, in pixels: " + width + " x " + height + "\n";
    }

    private static String changed(int code) {
        return "Changed  " + code;
    }

    /** What the calls print, byte for byte. */
    private static String call(int... sizes) {
        DisplayProbe.beginCapture();
        for (int i = 0; i < sizes.length; i += 2) {
            Pixaron.changePixaron(sizes[i], sizes[i + 1]);
        }
        return new String(DisplayProbe.endCapture(), StandardCharsets.ISO_8859_1);
    }

    /** {loads, lookups, queries, changes, frees, held, misuses, flags} for calls of the entry. */
    private static long[] eachOnceAndFreed(long calls) {
        return new long[] {calls, calls, calls, calls, calls, 0, 0, 0};
    }

    @Test
    void aSupportedSizeIsSetAndReported() {
        assertEquals(report(1024, 768) + changed(SUCCESSFUL), call(800, 600));
        assertArrayEquals(new int[] {800, 600}, DisplayProbe.mode());
        assertArrayEquals(START, DisplayProbe.registryMode(), "the change is not saved");
        assertArrayEquals(eachOnceAndFreed(1), DisplayProbe.calls());
    }

    @Test
    void anUnsupportedSizeIsRefusedAndTheModeStays() {
        assertEquals(report(1024, 768) + changed(BAD_MODE), call(1234, 567));
        assertArrayEquals(START, DisplayProbe.mode());
    }

    @Test
    void theCurrentSizeIsStillRequested() {
        assertEquals(report(1024, 768) + changed(SUCCESSFUL), call(START));
        assertArrayEquals(START, DisplayProbe.mode());
        assertArrayEquals(eachOnceAndFreed(1), DisplayProbe.calls());
    }

    @Test
    void zeroAndNegativeSizesGoToThePlatformAsTheyAre() {
        // Windows reads a zero width and height as "keep the current ones".
        assertEquals(report(1024, 768) + changed(SUCCESSFUL) + report(1024, 768) + changed(BAD_MODE),
                call(0, 0, -1, -600));
        assertArrayEquals(START, DisplayProbe.mode());
    }

    @Test
    void eachCallReportsTheModeThenInForce() {
        assertEquals(report(1024, 768) + changed(SUCCESSFUL) + report(800, 600) + changed(SUCCESSFUL),
                call(800, 600, 1280, 1024));
        assertArrayEquals(new int[] {1280, 1024}, DisplayProbe.mode());
        assertArrayEquals(eachOnceAndFreed(2), DisplayProbe.calls());
    }

    @ParameterizedTest(name = "{0} x {1}")
    @CsvSource({"800, 600", "1024, 768", "0, 0", "-1, -600", "-1, -2147483648", "1234, 567"})
    void theRecordAsksForExactlyWidthAndHeight(int width, int height) {
        call(width, height);
        assertArrayEquals(eachOnceAndFreed(1), DisplayProbe.calls());

        ByteBuffer query = record(DisplayProbe.recordAtQuery());
        byte[] zeroedButItsSize = new byte[DisplayProbe.MODE_RECORD_SIZE];
        zeroedButItsSize[SIZE_AT] = (byte) DisplayProbe.MODE_RECORD_SIZE;
        assertArrayEquals(zeroedButItsSize, query.array(), "the query gets a zeroed record of 156 bytes");

        ByteBuffer change = record(DisplayProbe.recordAtChange());
        assertEquals(DisplayProbe.MODE_RECORD_SIZE, change.getShort(SIZE_AT));
        assertEquals(0, change.getShort(DRIVER_EXTRA_AT));
        assertEquals(WIDTH_AND_HEIGHT, change.getInt(FIELDS_AT));
        // Bit for bit: a negative size arrives as its unsigned 32-bit pattern.
        assertEquals(width, change.getInt(WIDTH_AT));
        assertEquals(height, change.getInt(HEIGHT_AT));
    }

    @Test
    void theLoaderSetAFreshStackCookie() {
        long[] cookie = ImageProbe.cookie();
        boolean wide = cookie[0] == DEFAULT_COOKIE_64;
        assertEquals(wide ? DEFAULT_COOKIE_64 : DEFAULT_COOKIE_32, cookie[0], "the file's cookie");
        assertNotEquals(cookie[0], cookie[1], "the cookie is still the default");
        assertEquals(0, cookie[1] & (wide ? 0xFFFF000000000000L : 0xFFFFFFFF00000000L),
                "a 64-bit cookie keeps its top 16 bits clear");
        assertArrayEquals(new String[0], ImageProbe.takeGuardPassed(), "no call yet");
    }

    @Test
    void eachCallsQueryPassesTheGuardsCheck() {
        call(800, 600, 1280, 1024);
        assertArrayEquals(new String[] {QUERY, QUERY}, ImageProbe.takeGuardPassed());
    }

    private static ByteBuffer record(byte[] bytes) {
        assertEquals(DisplayProbe.MODE_RECORD_SIZE, bytes.length);
        return ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN);
    }
}
