package com.kelvra.natives;

import com.kelvra.voskar.Platform;

/**
 * A child JVM of the first-load benchmark: prints how long the first call takes, in nanoseconds.
 * With {@code --system-load FILE}, how long System.load of the file alone takes: a baseline that
 * no change of the loader moves.
 */
final class FirstLoad {
    private FirstLoad() {}

    public static void main(String[] args) {
        if (args.length == 2 && args[0].equals("--system-load")) {
            long start = System.nanoTime();
            System.load(args[1]);
            System.out.println(System.nanoTime() - start);
            return;
        }
        long start = System.nanoTime();
        int size = Platform.sizeof(0);
        long took = System.nanoTime() - start;
        System.out.println(size == 8 ? Long.toString(took) : "sizeof(0) gave " + size);
    }
}
