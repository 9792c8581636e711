package com.kelvra.natives;

/**
 * Runs a main class with the loader checking folders through the owner view alone, as it does
 * on Windows, whose file systems have owners but no POSIX modes.
 *
 *   OwnerViewMain CLASS [ARG...]
 */
final class OwnerViewMain {
    private OwnerViewMain() {}

    public static void main(String[] args) throws Throwable {
        if (args.length < 1) {
            throw new IllegalArgumentException("usage: OwnerViewMain CLASS [ARG...]");
        }
        CacheFolder.ownerView = true;
        PlatformMain.run(args[0], java.util.Arrays.copyOfRange(args, 1, args.length));
    }
}
