package com.kelvra.natives;

import com.kelvra.voskar.Platform;

/** A child JVM of the first-load benchmark: prints how long the first call takes, in nanoseconds. */
final class FirstLoad {
    private FirstLoad() {}

    public static void main(String[] args) {
        long start = System.nanoTime();
        int size = Platform.sizeof(0);
        long took = System.nanoTime() - start;
        System.out.println(size == 8 ? Long.toString(took) : "sizeof(0) gave " + size);
    }
}
