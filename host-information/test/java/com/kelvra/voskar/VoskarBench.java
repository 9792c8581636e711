package com.kelvra.voskar;

import java.util.Arrays;
import java.util.function.IntUnaryOperator;

/**
 * Not a test: the cost of each native call as a ratio to a baseline measured in the same run.
 * Results go to standard error; the natives print to standard output.
 */
final class VoskarBench {
    private static final int CALLS = 200_000;
    private static final int ROUNDS = 9;
    private static final String SERIAL = "C02XK1ABJG5H";
    private static volatile int sink;

    private VoskarBench() {}

    public static void main(String[] args) {
        Probe.setRegistry(true, true, SERIAL);
        compare("sizeof, valid code", code -> Platform.sizeof(code & 3),
                "an empty native method", Probe::nothing, 1.1);
        compare("sizeof, invalid code", code -> {
            try {
                return Platform.sizeof(4 + (code & 7));
            } catch (IllegalArgumentException e) {
                return e.getMessage().length();
            }
        }, "Java throwing the same exception", code -> {
            try {
                throw new IllegalArgumentException("Invalid sizeof type " + (4 + (code & 7)));
            } catch (IllegalArgumentException e) {
                return e.getMessage().length();
            }
        }, 0);
        compare("getQuimbar on the fake registry", code -> Quimbar.getQuimbar().length(),
                "an empty native method", Probe::nothing, 0);
    }

    /** Rounds of the two alternate, so both see the same machine; the medians are compared. */
    private static void compare(String name, IntUnaryOperator subject, String baselineName,
            IntUnaryOperator baseline, double aim) {
        double[] subjectTimes = new double[ROUNDS];
        double[] baselineTimes = new double[ROUNDS];
        nanosPerCall(subject);
        nanosPerCall(baseline);
        for (int round = 0; round < ROUNDS; round++) {
            subjectTimes[round] = nanosPerCall(subject);
            baselineTimes[round] = nanosPerCall(baseline);
        }
        double subjectNanos = median(subjectTimes);
        double baselineNanos = median(baselineTimes);
        System.err.printf("%-34s %8.1f ns/call, %-34s %8.1f ns/call: %5.2fx%s%n", name,
                subjectNanos, baselineName, baselineNanos, subjectNanos / baselineNanos,
                aim > 0 ? String.format(" (aim: within %.1fx)", aim) : "");
    }

    private static double nanosPerCall(IntUnaryOperator operation) {
        int result = 0;
        long start = System.nanoTime();
        for (int i = 0; i < CALLS; i++) {
            result += operation.applyAsInt(i);
        }
        long elapsed = System.nanoTime() - start;
        sink = result;
        return (double) elapsed / CALLS;
    }

    private static double median(double[] times) {
        double[] sorted = times.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }
}
