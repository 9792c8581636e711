package com.kelvra.natives;

import com.kelvra.voskar.Platform;
import java.io.File;
import java.io.IOException;
import java.util.concurrent.TimeUnit;

/**
 * A child JVM of CopiesTest that loads voskar as LoaderMain does, but only once COUNT JVMs have
 * reached the gate, a folder in which each makes a file: so that their loads overlap.
 *
 *   GatedLoaderMain GATE COUNT
 */
final class GatedLoaderMain {
    private static final long WAIT_MS = TimeUnit.SECONDS.toMillis(60);

    private GatedLoaderMain() {}

    public static void main(String[] args) throws IOException, InterruptedException {
        if (args.length != 2) {
            throw new IllegalArgumentException("usage: GatedLoaderMain GATE COUNT");
        }
        File gate = new File(args[0]);
        int count = Integer.parseInt(args[1]);
        File mine = new File(gate, Long.toHexString(System.nanoTime()) + "-" + System.identityHashCode(gate));
        if (!mine.createNewFile()) {
            throw new IOException("cannot reach the gate: " + mine + " exists");
        }
        long until = System.currentTimeMillis() + WAIT_MS;
        for (String[] there = gate.list(); there == null || there.length < count; there = gate.list()) {
            if (System.currentTimeMillis() > until) {
                throw new IllegalStateException("only " + (there == null ? 0 : there.length) + " of "
                        + count + " JVMs reached the gate " + gate + " within " + WAIT_MS + " ms");
            }
            Thread.sleep(1);
        }
        System.out.println("sizeof(2)=" + Platform.sizeof(2));
    }
}
