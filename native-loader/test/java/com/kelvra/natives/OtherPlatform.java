package com.kelvra.natives;

import java.nio.file.FileSystems;

/**
 * A JVM told it runs on another platform, as the tests of other platforms' entries are: Java 8
 * chooses its file system by {@code os.name}, at start or at its first use, and dies of another
 * system's name, so a JVM started with one dies before main. Set once the file system is made,
 * the properties reach only what reads them later, as the loader does at every load.
 */
final class OtherPlatform {
    private OtherPlatform() {}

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
