package com.kelvra.natives;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import com.kelvra.testing.ChildJvm.Started;
import java.io.IOException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The loader's tests' child JVM: one that loads voskar through a jar as an application does
 * (LoaderMain, or another main of the tests), with a home and a working folder of its own.
 */
final class LoaderJvm {
    static final Path TEST_JAR = Paths.get(System.getProperty("kelvra.test.jar"));
    static final Path RELEASE_JAR = Paths.get(System.getProperty("kelvra.release.jar"));
    static final Path LIBRARY = Paths.get(System.getProperty("kelvra.test.library"));
    /** What LoaderMain prints once voskar has loaded. */
    static final String LOADED = "sizeof(2)=4\n";
    static final String VERSION = System.getProperty("kelvra.test.version");

    /** The trace's first line of a load of voskar here by the class path's class loader. */
    static String firstLine() {
        return "load voskar for platform linux-x86-64 (os.name Linux, os.arch amd64), by"
                + " kelvra-native " + VERSION + " in "
                + ClassLoader.getSystemClassLoader().getClass().getName() + "@ID";
    }

    /** The JDK's own library path's line where it has no libvoskar.so: its absolute folders. */
    static String bootLine() {
        List<String> folders = new ArrayList<>();
        for (String folder : System.getProperty("sun.boot.library.path").split(":")) {
            if (folder.startsWith("/")) {
                folders.add(folder);
            }
        }
        return "sun.boot.library.path: no libvoskar.so in its absolute folders: "
                + String.join(", ", folders);
    }

    /**
     * The text with what differs from run to run as fixed words: each time, in milliseconds with
     * two decimals after a point, as T, and each identity hash as ID.
     */
    static String steady(String text) {
        return text.replaceAll(" in [0-9]+\\.[0-9]{2} ms\n", " in T ms\n").replaceAll("@[0-9a-f]+\n", "@ID\n");
    }

    private LoaderJvm() {}

    /** The user's cache folder under the home, where the loader extracts by default. */
    static Path cache(Path home) {
        return home.resolve(".cache").resolve("kelvra-native");
    }

    /** The command: java with its grant, the home, the library path, the options, the jar. */
    static List<String> command(Path home, Object libraryPath, Path jar, String... options) {
        List<String> command = ChildJvm.java(ChildJvm.JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + libraryPath);
        command.addAll(Arrays.asList(options));
        command.addAll(Arrays.asList("-cp", jar + ":" + ChildJvm.classes(), LoaderMain.class.getName()));
        return command;
    }

    /** LoaderMain started in the home, on the jar. */
    static Started start(Path home, Object libraryPath, Path jar, String... options) throws IOException {
        return ChildJvm.started(home, command(home, libraryPath, jar, options));
    }

    /** LoaderMain run to its end in the home, on the test jar. */
    static Run load(Path home, Object libraryPath, String... options) throws Exception {
        return start(home, libraryPath, TEST_JAR, options).finish();
    }

    /** The one file under the folder. */
    static Path theOneFile(Path folder) throws IOException {
        List<Path> files = TestFiles.filesUnder(folder);
        if (files.size() != 1) {
            throw new AssertionError("not one file under " + folder + ": " + files);
        }
        return files.get(0);
    }
}
