package com.kelvra.natives;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.Arrays;

/**
 * Runs a main class as on another platform (OtherPlatform), with the other arguments.
 *
 *   PlatformMain OS_NAME OS_ARCH CLASS [ARG...]
 */
final class PlatformMain {
    private PlatformMain() {}

    public static void main(String[] args) throws Throwable {
        if (args.length < 3) {
            throw new IllegalArgumentException("usage: PlatformMain OS_NAME OS_ARCH CLASS [ARG...]");
        }
        OtherPlatform.pretendToRunOn(args[0], args[1]);
        run(args[2], Arrays.copyOfRange(args, 3, args.length));
    }

    /** Runs the main class with the arguments; what it throws, it throws. */
    static void run(String type, String[] args) throws Throwable {
        Method main = Class.forName(type).getMethod("main", String[].class);
        try {
            main.invoke(null, (Object) args);
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }
}
