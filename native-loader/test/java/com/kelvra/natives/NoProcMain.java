package com.kelvra.natives;

/**
 * Runs a main class with the loader finding no /proc, as on macOS: whom the process runs as is
 * then the JDK's account of its user to say.
 *
 *   NoProcMain CLASS [ARG...]
 */
final class NoProcMain {
    private NoProcMain() {}

    public static void main(String[] args) throws Throwable {
        if (args.length < 1) {
            throw new IllegalArgumentException("usage: NoProcMain CLASS [ARG...]");
        }
        CacheFolder.procSelf = "/no-proc-here";
        PlatformMain.run(args[0], java.util.Arrays.copyOfRange(args, 1, args.length));
    }
}
