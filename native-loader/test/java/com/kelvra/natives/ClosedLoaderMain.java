package com.kelvra.natives;

import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.DirectoryStream;
import java.nio.ByteBuffer;
import java.util.Collections;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

/**
 * A child JVM of JarContentsTest, with the jar in a class loader of its own (parent null), as a
 * plugin host has it:
 *
 *   ClosedLoaderMain JAR               loads voskar, closes the class loader, and says how many
 *                                      of the JVM's descriptors refer to the jar (Linux'
 *                                      /proc/self/fd) before and after
 *   ClosedLoaderMain JAR OTHER         once the loader has read its jar, for a library it lacks,
 *                                      renames OTHER over JAR, as an updater would; then loads
 *                                      voskar, and prints what that threw
 *   ClosedLoaderMain JAR --damaged     the same, but overwrites JAR's bytes in place with zeros,
 *                                      its time kept, so that it is the same file that cannot be
 *                                      opened; prints what the load threw, and its cause
 */
final class ClosedLoaderMain {
    private ClosedLoaderMain() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 1 && args.length != 2) {
            throw new IllegalArgumentException("usage: ClosedLoaderMain JAR [OTHER]");
        }
        Path jar = Paths.get(args[0]).toRealPath();
        URLClassLoader loader = new URLClassLoader(new URL[] {jar.toUri().toURL()}, null);
        if (args.length == 2) {
            Method load = Class.forName("com.kelvra.natives.NativeLoader", true, loader)
                    .getMethod("load", String.class);
            try {
                load.invoke(null, "absent");
                throw new AssertionError("a library that no jar holds loaded");
            } catch (InvocationTargetException expected) {
                // The loader has now read its jar.
            }
            if (args[1].equals("--damaged")) {
                // Every class of the loader read first, and the class loader closed, so that the
                // JDK's zip cache no longer holds the file open for the load's own open.
                try (JarFile classes = new JarFile(jar.toFile())) {
                    for (JarEntry entry : Collections.list(classes.entries())) {
                        if (entry.getName().startsWith("com/kelvra/") && entry.getName().endsWith(".class")) {
                            String name = entry.getName();
                            Class.forName(name.substring(0, name.length() - 6).replace('/', '.'), false, loader);
                        }
                    }
                }
                loader.close();
                FileTime time = Files.getLastModifiedTime(jar);
                try (FileChannel file = FileChannel.open(jar, StandardOpenOption.WRITE)) {
                    file.write(ByteBuffer.allocate((int) file.size()), 0);
                }
                Files.setLastModifiedTime(jar, time);
                try {
                    load.invoke(null, "voskar");
                } catch (InvocationTargetException e) {
                    System.out.println(e.getCause() + " <- " + e.getCause().getCause());
                }
                return;
            }
            Path fresh = jar.resolveSibling(jar.getFileName() + ".new");
            Files.copy(Paths.get(args[1]), fresh, StandardCopyOption.REPLACE_EXISTING);
            Files.move(fresh, jar, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            try {
                System.out.println(LoadersMain.call(loader));
            } catch (UnsatisfiedLinkError e) {
                // Thrown as it is by the class's initializer.
                System.out.println(e);
            }
            return;
        }
        System.out.println(LoadersMain.call(loader));
        System.out.println("open while the loader is: " + descriptorsOn(jar));
        loader.close();
        System.out.println("open once it is closed: " + descriptorsOn(jar));
    }

    private static int descriptorsOn(Path jar) throws IOException {
        int found = 0;
        try (DirectoryStream<Path> descriptors = Files.newDirectoryStream(Paths.get("/proc/self/fd"))) {
            for (Path descriptor : descriptors) {
                try {
                    if (Files.readSymbolicLink(descriptor).toString().equals(jar.toString())) {
                        found++;
                    }
                } catch (IOException closedMeanwhile) {
                    // The directory stream's own descriptor, or one closed since it was listed.
                }
            }
        }
        return found;
    }
}
