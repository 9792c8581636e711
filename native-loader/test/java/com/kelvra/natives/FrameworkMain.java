package com.kelvra.natives;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.HashMap;
import java.util.Iterator;
import java.util.Map;
import java.util.ServiceLoader;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;
import org.osgi.framework.Bundle;
import org.osgi.framework.BundleException;
import org.osgi.framework.FrameworkEvent;
import org.osgi.framework.launch.Framework;
import org.osgi.framework.launch.FrameworkFactory;
import org.osgi.framework.wiring.FrameworkWiring;

/**
 * A child JVM of BundleTest: an OSGi application, with whichever framework is on the class path,
 * that installs the jar as a bundle beside a client bundle, which imports the libraries' packages
 * and calls them when it starts. Prints a line for each step.
 *
 *   FrameworkMain JAR FOLDER lifecycle
 *       starts the client, then stops and starts both bundles, updates the jar's bundle, then
 *       uninstalls and installs it again, starting the client after each; a bundle that imports
 *       the loader's package then fails to resolve
 *   FrameworkMain JAR FOLDER platforms OS_NAME:OS_ARCH:OSGI_OS_NAME:OSGI_PROCESSOR...
 *       for each, a framework told it runs there, in a JVM told so too, whose client calls the
 *       library that platform has (pixaron on Windows, voskar elsewhere)
 *
 * FOLDER holds the frameworks' storage and the client bundles. Each line of its own begins with
 * "osgi: ", each of the client's with "client: ".
 */
final class FrameworkMain {
    private static final String CLIENT = "com/example/client/Activator.class";
    private static final long REFRESH_SECONDS = 60;
    /** The loader's class of the step before, to tell whether a step gave the bundle a new one. */
    private static Class<?> lastLoader;

    private FrameworkMain() {}

    public static void main(String[] args) throws Exception {
        if (args.length < 3) {
            throw new IllegalArgumentException("usage: FrameworkMain JAR FOLDER lifecycle|platforms ...");
        }
        String jar = new File(args[0]).toURI().toString();
        File folder = new File(args[1]);
        if (args[2].equals("lifecycle") && args.length == 3) {
            lifecycle(jar, folder);
        } else if (args[2].equals("platforms") && args.length > 3) {
            for (int i = 3; i < args.length; i++) {
                String[] platform = args[i].split(":");
                if (platform.length != 4) {
                    throw new IllegalArgumentException("not OS_NAME:OS_ARCH:OSGI_OS_NAME:OSGI_PROCESSOR: "
                            + args[i]);
                }
                onPlatform(jar, new File(folder, "platform-" + (i - 3)), platform);
            }
        } else {
            throw new IllegalArgumentException("unknown steps: " + String.join(" ", args));
        }
    }

    private static void lifecycle(String jar, File folder) throws Exception {
        Framework framework = started(new File(folder, "storage"), new HashMap<String, String>());
        try {
            Bundle ours = framework.getBundleContext().installBundle(jar);
            Bundle client = framework.getBundleContext().installBundle(bundle(folder, "client",
                    "com.kelvra.voskar, org.osgi.framework", true).toURI().toString());
            say("installed " + describe(ours));
            startAndReport("started", client, ours);

            client.stop();
            ours.stop();
            ours.start();
            startAndReport("stopped and started", client, ours);

            ours.update();
            refresh(framework);
            startAndReport("updated", client, ours);

            ours.uninstall();
            refresh(framework);
            ours = framework.getBundleContext().installBundle(jar);
            startAndReport("installed again", client, ours);

            Bundle prying = framework.getBundleContext().installBundle(bundle(folder, "prying",
                    "com.kelvra.natives", false).toURI().toString());
            try {
                prying.start();
                say("a bundle that imports com.kelvra.natives started");
            } catch (BundleException e) {
                say("a bundle that imports com.kelvra.natives: "
                        + e.getMessage().replaceAll("\\s+", " ").trim());
            }
        } finally {
            stop(framework);
        }
    }

    /**
     * Starts the client, whose activator calls the library, and says whether the jar's bundle has
     * a class loader other than at the step before, and where its library came from.
     */
    private static void startAndReport(String step, Bundle client, Bundle ours) throws Exception {
        client.start();
        Class<?> loader = ours.loadClass("com.kelvra.natives.NativeLoader");
        Method loadedFrom = loader.getDeclaredMethod("loadedFrom", String.class);
        loadedFrom.setAccessible(true);
        say(step + ", " + (lastLoader == null ? "a first" : loader == lastLoader ? "the same" : "a new")
                + " class loader: voskar loaded from " + loadedFrom.invoke(null, "voskar"));
        lastLoader = loader;
    }

    private static void say(String line) {
        System.out.println("osgi: " + line);
    }

    private static void onPlatform(String jar, File folder, String[] platform) throws Exception {
        Map<String, String> properties = new HashMap<String, String>();
        properties.put("org.osgi.framework.os.name", platform[2]);
        properties.put("org.osgi.framework.processor", platform[3]);
        PlatformMain.pretendToRunOn(platform[0], platform[1]);
        Framework framework = started(new File(folder, "storage"), properties);
        try {
            Bundle ours = framework.getBundleContext().installBundle(jar);
            Bundle client = framework.getBundleContext().installBundle(bundle(folder, "client",
                    "com.kelvra.voskar, com.kelvra.tessaron.resolution, org.osgi.framework", false)
                    .toURI().toString());
            String outcome;
            try {
                if (platform[0].startsWith("Windows")) {
                    client.loadClass("com.kelvra.tessaron.resolution.Pixaron")
                            .getMethod("changePixaron", int.class, int.class).invoke(null, 800, 600);
                } else {
                    client.loadClass("com.kelvra.voskar.Platform").getMethod("sizeof", int.class)
                            .invoke(null, 0);
                }
                outcome = "loaded";
            } catch (InvocationTargetException e) {
                outcome = String.valueOf(e.getCause());
            } catch (LinkageError e) {
                // The class's initializer, which loads the library, fails before the call.
                outcome = String.valueOf(e);
            }
            say(platform[0] + " " + platform[1] + " (" + describe(ours) + "): " + outcome);
        } finally {
            stop(framework);
        }
    }

    /** The bundle's symbolic name, version and state. */
    private static String describe(Bundle bundle) {
        return bundle.getSymbolicName() + " " + bundle.getVersion() + " "
                + (bundle.getState() == Bundle.INSTALLED ? "installed" : "resolved");
    }

    private static Framework started(File storage, Map<String, String> properties) throws Exception {
        Iterator<FrameworkFactory> factories = ServiceLoader.load(FrameworkFactory.class).iterator();
        if (!factories.hasNext()) {
            throw new IllegalStateException("no OSGi framework on the class path");
        }
        properties.put("org.osgi.framework.storage", storage.getPath());
        properties.put("org.osgi.framework.storage.clean", "onFirstInit");
        Framework framework = factories.next().newFramework(properties);
        framework.start();
        return framework;
    }

    private static void stop(Framework framework) throws Exception {
        framework.stop();
        FrameworkEvent stopped = framework.waitForStop(REFRESH_SECONDS * 1000);
        if (stopped.getType() == FrameworkEvent.WAIT_TIMEDOUT) {
            throw new IllegalStateException("the framework did not stop");
        }
    }

    /** Refreshes every bundle, as an application does after an update, and waits for the end. */
    private static void refresh(Framework framework) throws InterruptedException {
        CountDownLatch refreshed = new CountDownLatch(1);
        framework.adapt(FrameworkWiring.class).refreshBundles(null, event -> refreshed.countDown());
        if (!refreshed.await(REFRESH_SECONDS, TimeUnit.SECONDS)) {
            throw new IllegalStateException("the framework did not refresh its bundles");
        }
    }

    /** A bundle of the client class, importing the packages given, with it as activator or not. */
    private static File bundle(File folder, String name, String imports, boolean activator)
            throws IOException {
        Manifest manifest = new Manifest();
        Attributes main = manifest.getMainAttributes();
        main.put(Attributes.Name.MANIFEST_VERSION, "1.0");
        main.putValue("Bundle-ManifestVersion", "2");
        main.putValue("Bundle-SymbolicName", "com.example." + name);
        main.putValue("Bundle-Version", "1.0.0");
        main.putValue("Import-Package", imports);
        if (activator) {
            main.putValue("Bundle-Activator", "com.example.client.Activator");
        }
        if (!folder.isDirectory() && !folder.mkdirs()) {
            throw new IOException("cannot make " + folder);
        }
        File file = new File(folder, name + ".jar");
        InputStream in = FrameworkMain.class.getClassLoader().getResourceAsStream(CLIENT);
        if (in == null) {
            throw new IOException("no " + CLIENT + " on the class path");
        }
        try (JarOutputStream out = new JarOutputStream(new FileOutputStream(file), manifest)) {
            out.putNextEntry(new JarEntry(CLIENT));
            byte[] buffer = new byte[8192];
            for (int n = in.read(buffer); n >= 0; n = in.read(buffer)) {
                out.write(buffer, 0, n);
            }
        } finally {
            in.close();
        }
        return file;
    }
}
