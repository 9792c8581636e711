package com.kelvra.natives;

import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.ServiceLoader;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;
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
 *   FrameworkMain JAR FOLDER installs OTHER_JAR
 *       installs the jar as an application may other than from its file: from a stream, at the
 *       location of another jar, and by reference to the jar unpacked into a folder; starts the
 *       client after each, in a framework of its own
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
    /**
     * The loader's class of each step, to tell whether a step gave the bundle a new one; held, so
     * that no class loader of an earlier step, nor its library, is unloaded while the steps run.
     */
    private static final List<Class<?>> LOADERS = new ArrayList<Class<?>>();

    private FrameworkMain() {}

    public static void main(String[] args) throws Exception {
        if (args.length < 3) {
            throw new IllegalArgumentException("usage: FrameworkMain JAR FOLDER lifecycle|platforms ...");
        }
        String jar = new File(args[0]).toURI().toString();
        File folder = new File(args[1]);
        if (args[2].equals("lifecycle") && args.length == 3) {
            lifecycle(jar, folder);
        } else if (args[2].equals("installs") && args.length == 4) {
            installs(new File(args[0]), folder, new File(args[3]));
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

    private static void installs(File jar, File folder, File other) throws Exception {
        File unpacked = unpack(jar, new File(folder, "unpacked"));
        String[][] installs = {
            {"from a stream at another jar's location", other.toURI().toString()},
            {"by reference to an unpacked folder", "reference:" + unpacked.toURI()},
        };
        for (int i = 0; i < installs.length; i++) {
            Framework framework = started(new File(folder, "storage-" + i), new HashMap<String, String>());
            try {
                Bundle ours;
                if (i == 0) {
                    try (InputStream in = new FileInputStream(jar)) {
                        ours = framework.getBundleContext().installBundle(installs[i][1], in);
                    }
                } else {
                    ours = framework.getBundleContext().installBundle(installs[i][1]);
                }
                Bundle client = framework.getBundleContext().installBundle(bundle(folder, "client",
                        "com.kelvra.voskar, org.osgi.framework", true).toURI().toString());
                startAndReport("installed " + installs[i][0], client, ours);
            } finally {
                stop(framework);
            }
        }
    }

    /** The jar's entries as files in the folder. */
    private static File unpack(File jar, File folder) throws IOException {
        try (ZipInputStream in = new ZipInputStream(new FileInputStream(jar))) {
            for (ZipEntry entry = in.getNextEntry(); entry != null; entry = in.getNextEntry()) {
                File file = new File(folder, entry.getName());
                if (!file.toPath().normalize().startsWith(folder.toPath().normalize())) {
                    throw new IOException("an entry outside the folder: " + entry.getName());
                }
                if (entry.isDirectory()) {
                    continue;
                }
                if (!file.getParentFile().isDirectory() && !file.getParentFile().mkdirs()) {
                    throw new IOException("cannot make " + file.getParentFile());
                }
                Files.copy(in, file.toPath());
            }
        }
        return folder;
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
        Class<?> last = LOADERS.isEmpty() ? null : LOADERS.get(LOADERS.size() - 1);
        say(step + ", " + (last == null ? "a first" : loader == last ? "the same" : "a new")
                + " class loader: voskar loaded from " + loadedFrom.invoke(null, "voskar"));
        LOADERS.add(loader);
    }

    private static void say(String line) {
        System.out.println("osgi: " + line);
    }

    private static void onPlatform(String jar, File folder, String[] platform) throws Exception {
        Map<String, String> properties = new HashMap<String, String>();
        properties.put("org.osgi.framework.os.name", platform[2]);
        properties.put("org.osgi.framework.processor", platform[3]);
        OtherPlatform.pretendToRunOn(platform[0], platform[1]);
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
        // The loader's classes are the bundle's, not on this class path: the class is a file here.
        java.net.URL found = FrameworkMain.class.getClassLoader().getResource(CLIENT);
        if (found == null || !"file".equals(found.getProtocol())) {
            throw new IOException("no " + CLIENT + " in a folder of the class path: " + found);
        }
        byte[] client;
        try {
            client = Files.readAllBytes(java.nio.file.Paths.get(found.toURI()));
        } catch (java.net.URISyntaxException e) {
            throw new IOException(found + " is no file's URL", e);
        }
        try (JarOutputStream out = new JarOutputStream(new FileOutputStream(file), manifest)) {
            out.putNextEntry(new JarEntry(CLIENT));
            out.write(client);
        }
        return file;
    }
}
