package com.kelvra.natives;

import java.io.File;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;

/**
 * A child JVM of the class-loader tests: loads voskar through the jar in several class loaders
 * of their own (parent null), as a plugin host or a redeploying server does.
 *
 *   LoadersMain JAR siblings N   N loaders at once, each kept until the end
 *   LoadersMain JAR reloads N    N loaders one after another, each closed and dropped after its call
 *
 * Prints a line "sizeof(0)=<size> from <where>" for each loader, or the error a loader got.
 */
final class LoadersMain {
    private LoadersMain() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 3 || !(args[1].equals("siblings") || args[1].equals("reloads"))) {
            throw new IllegalArgumentException("usage: LoadersMain JAR siblings|reloads N");
        }
        URL jar = new File(args[0]).toURI().toURL();
        int count = Integer.parseInt(args[2]);
        List<URLClassLoader> kept = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            URLClassLoader loader = new URLClassLoader(new URL[] {jar}, null);
            try {
                System.out.println(call(loader));
            } catch (Throwable e) {
                System.out.println("loader " + i + ": " + e);
            }
            if (args[1].equals("siblings")) {
                kept.add(loader);
            } else {
                loader.close();
            }
        }
        System.out.println("kept " + kept.size());
    }

    /** One loader's first call, and where its library came from. */
    static String call(ClassLoader loader) throws Exception {
        Class<?> platform = Class.forName("com.kelvra.voskar.Platform", true, loader);
        int size = (Integer) platform.getMethod("sizeof", int.class).invoke(null, 0);
        Method loadedFrom = Class.forName("com.kelvra.natives.NativeLoader", true, loader)
                .getDeclaredMethod("loadedFrom", String.class);
        loadedFrom.setAccessible(true);
        return "sizeof(0)=" + size + " from " + loadedFrom.invoke(null, "voskar");
    }
}
