package com.kelvra.natives;

import com.kelvra.voskar.Platform;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

/**
 * A child JVM of NativeLoaderTest, whose class path holds JAR: once the loader has read its jar,
 * for a library it lacks, OTHER is renamed over JAR on disk, as an updater would; then voskar
 * is loaded.
 *
 *   ReplacedJarMain JAR OTHER
 */
final class ReplacedJarMain {
    private ReplacedJarMain() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 2) {
            throw new IllegalArgumentException("usage: ReplacedJarMain JAR OTHER");
        }
        Path jar = Paths.get(args[0]);
        try {
            NativeLoader.load("absent");
            throw new AssertionError("a library that no jar holds loaded");
        } catch (UnsatisfiedLinkError expected) {
            // The loader has now read its jar.
        }
        Path fresh = jar.resolveSibling(jar.getFileName() + ".new");
        Files.copy(Paths.get(args[1]), fresh, StandardCopyOption.REPLACE_EXISTING);
        Files.move(fresh, jar, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        System.out.println("sizeof(2)=" + Platform.sizeof(2));
        System.out.println("loaded from " + NativeLoader.loadedFrom("voskar"));
    }
}
