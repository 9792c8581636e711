package com.kelvra.natives;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.file.FileSystems;
import java.util.Arrays;

/**
 * Runs a main class as on another platform: sets {@code os.name} and {@code os.arch}, then calls
 * the class's main with the other arguments. Java 8 chooses its file system by {@code os.name},
 * at start or at its first use, and dies of another system's name: a JVM started with one dies
 * before main. Set here, once the file system is made, the properties reach only what reads them
 * later, as the loader does at every load.
 *
 *   PlatformMain OS_NAME OS_ARCH CLASS [ARG...]
 */
final class PlatformMain {
    private PlatformMain() {}

    public static void main(String[] args) throws Throwable {
        if (args.length < 3) {
            throw new IllegalArgumentException("usage: PlatformMain OS_NAME OS_ARCH CLASS [ARG...]");
        }
        pretendToRunOn(args[0], args[1]);
        Method main = Class.forName(args[2]).getMethod("main", String[].class);
        try {
            main.invoke(null, (Object) Arrays.copyOfRange(args, 3, args.length));
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }

    /** Sets the platform's properties, once the file system is made by this system's name. */
    static void pretendToRunOn(String osName, String osArch) {
        madeTheFileSystem();
        System.setProperty("os.name", osName);
        System.setProperty("os.arch", osArch);
    }

    /** Makes the JVM's file system now, by this system's name, before any other name is set. */
    static void madeTheFileSystem() {
        FileSystems.getDefault();
    }
}
