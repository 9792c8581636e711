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
        Method main = Class.forName(args[2]).getMethod("main", String[].class);
        try {
            main.invoke(null, (Object) Arrays.copyOfRange(args, 3, args.length));
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }
}
