package com.kelvra.voskar;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Collectors;

/**
 * The child JVM's side of ProbeJvm: runs one scenario (quimbar: one for each registry given, as
 * DEVICE PROPERTY SERIAL); only the natives write to stdout.
 */
final class ProbeMain {
    static final int THREADS = 8;
    static final int CALLS = 200;
    private static final int[] SIZES = {8, 8, 4, 8};

    private ProbeMain() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "quimbar":
                // Each registry in turn, its line of stdout flushed before the next one's call.
                for (int at = 1; at + 2 < args.length; at += 3) {
                    Probe.setRegistry(Boolean.parseBoolean(args[at]), Boolean.parseBoolean(args[at + 1]),
                            fromCodeUnits(args[at + 2]));
                    String serial = Quimbar.getQuimbar();
                    Probe.flushStdout();
                    System.err.printf("returned=%s live=%d misuses=%d%n", toCodeUnits(serial),
                            Probe.liveObjects(), Probe.misuses());
                }
                break;
            case "threads":
                Probe.setRegistry(true, true, args[1]);
                callFromManyThreads(args[1]);
                System.err.printf("live=%d misuses=%d%n", Probe.liveObjects(), Probe.misuses());
                break;
            case "call-with-exception-pending":
                Probe.callWithExceptionPending();
                break;
            default:
                throw new IllegalArgumentException("unknown scenario " + args[0]);
        }
        Probe.flushStdout();
    }

    /** Every thread checks each answer; the first wrong one ends the JVM with an exception. */
    private static void callFromManyThreads(String serial) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        try {
            List<Future<?>> threads = new ArrayList<>();
            for (int thread = 0; thread < THREADS; thread++) {
                threads.add(pool.submit(() -> {
                    for (int i = 0; i < CALLS; i++) {
                        check(serial.equals(Quimbar.getQuimbar()), "serial");
                        check(Platform.sizeof(i % SIZES.length) == SIZES[i % SIZES.length], "size");
                        int code = SIZES.length + i;
                        try {
                            Platform.sizeof(code);
                            check(false, "no exception for " + code);
                        } catch (IllegalArgumentException e) {
                            check(e.getMessage().equals("Invalid sizeof type " + code), e.getMessage());
                        }
                    }
                    return null;
                }));
            }
            for (Future<?> thread : threads) {
                thread.get();
            }
        } finally {
            pool.shutdown();
        }
    }

    private static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError("wrong answer: " + what);
        }
    }

    /** Code units as hex, comma-separated, so any text survives the command line. */
    static String toCodeUnits(String text) {
        return text.chars().mapToObj(Integer::toHexString).collect(Collectors.joining(","));
    }

    static String fromCodeUnits(String units) {
        StringBuilder text = new StringBuilder();
        for (String unit : units.split(",")) {
            if (!unit.isEmpty()) {
                text.append((char) Integer.parseInt(unit, 16));
            }
        }
        return text.toString();
    }
}
