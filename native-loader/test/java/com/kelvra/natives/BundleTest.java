package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The jar as a bundle in the OSGi frameworks of Eclipse (Equinox) and Apache Felix, on this JDK:
 * a client bundle that imports the libraries' packages calls them, also after the jar's bundle is
 * stopped, updated and installed again; on every platform the loader takes that platform's entry
 * from the bundle, into the private folder it uses outside a framework.
 */
class BundleTest {
    private static final String TEST_JAR = System.getProperty("kelvra.test.jar");
    private static final Path RELEASE_JAR = Paths.get(System.getProperty("kelvra.release.jar"));
    private static final Path DIST = RELEASE_JAR.getParent();
    private static final Path LIBRARY = Paths.get(System.getProperty("kelvra.test.library"));
    private static final String VERSION = System.getProperty("kelvra.test.version");
    private static final String CLIENT = "client: sizeof(0)=8 serial=\"\"";
    private static final String OWNER_ONLY = "rwx------";

    @TempDir Path home;

    private List<String> run(String framework, String... steps) throws Exception {
        String jar = System.getProperty("kelvra.test." + framework);
        List<String> command = ChildJvm.java(ChildJvm.JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + home, "-cp", jar + File.pathSeparator + ChildJvm.classes(),
                FrameworkMain.class.getName(), TEST_JAR, home.resolve("osgi").toString());
        command.addAll(Arrays.asList(steps));
        Run run = ChildJvm.launch(home, command);
        assertEquals(0, run.exitCode(), run.stdout() + run.stderr());
        // Beside the lines of FrameworkMain and the client, the library's and the framework's own.
        List<String> lines = new ArrayList<>();
        for (String line : run.stdout().split("\n")) {
            if (line.startsWith("osgi: ") || line.startsWith("client: ")) {
                lines.add(line);
            }
        }
        return lines;
    }

    @ParameterizedTest
    @ValueSource(strings = {"equinox", "felix"})
    void aClientBundleCallsTheLibrariesAfterTheBundleIsStoppedUpdatedAndInstalledAgain(
            String framework) throws Exception {
        List<String> lines = run(framework, "lifecycle");
        // Each new class loader takes a copy of its own: the earlier ones still hold theirs.
        matches(lines, Arrays.asList(
                "osgi: installed com.kelvra.natives " + VERSION + " installed",
                CLIENT, "osgi: started, a first class loader: voskar loaded from FILE0",
                CLIENT, "osgi: stopped and started, the same class loader: voskar loaded from FILE0",
                CLIENT, "osgi: updated, a new class loader: voskar loaded from FILE1",
                CLIENT, "osgi: installed again, a new class loader: voskar loaded from FILE2",
                "osgi: a bundle that imports com.kelvra.natives: WHY"));
    }

    /**
     * Installed from a stream at the location of another jar (the release's, which has no copy
     * for this platform), or by reference to its content unpacked, the bundle's natives are the
     * ones it holds.
     */
    @ParameterizedTest
    @ValueSource(strings = {"equinox", "felix"})
    void aBundleInstalledFromAStreamOrByReferenceLoadsTheNativesItHolds(String framework)
            throws Exception {
        List<String> lines = run(framework, "installs", RELEASE_JAR.toString());
        matches(lines, Arrays.asList(
                CLIENT, "osgi: installed from a stream at another jar's location, a first class"
                        + " loader: voskar loaded from FILE0",
                CLIENT, "osgi: installed by reference to an unpacked folder, a new class loader:"
                        + " voskar loaded from FILE1"));
    }

    /**
     * The lines, against the expected ones, in which FILE<N> is copy N of the library in the
     * user's folder, with the library's bytes, and WHY a failure to resolve our package.
     */
    private void matches(List<String> lines, List<String> expected) throws Exception {
        assertEquals(expected.size(), lines.size(), String.join("\n", lines));
        Path folder = home.resolve(".cache/kelvra-native").resolve(sha256(Files.readAllBytes(LIBRARY)));
        for (int i = 0; i < expected.size(); i++) {
            Matcher file = Pattern.compile("FILE([0-7])$").matcher(expected.get(i));
            if (file.find()) {
                int copy = Integer.parseInt(file.group(1));
                Path copyFolder = copy == 0 ? folder : folder.resolve(Integer.toString(copy));
                Path library = copyFolder.resolve("libvoskar.so");
                assertEquals(expected.get(i).substring(0, file.start()) + library, lines.get(i));
                assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(library));
                assertEquals(OWNER_ONLY, TestFiles.permissions(copyFolder));
            } else if (expected.get(i).endsWith("WHY")) {
                String start = expected.get(i).substring(0, expected.get(i).length() - "WHY".length());
                assertTrue(lines.get(i).startsWith(start), lines.get(i) + "\nis not\n" + expected.get(i));
                // The loader's package is the bundle's own: no bundle may import it.
                String why = lines.get(i).substring(start.length());
                assertTrue(why.contains("com.kelvra.natives") && why.toLowerCase().contains("resolve"), why);
            } else {
                assertEquals(expected.get(i), lines.get(i));
            }
        }
    }

    /**
     * The framework is told the platform as an OSGi application's launcher tells it, and the JVM
     * as its own properties do; the loader, not the framework, picks the entry, by the JVM's.
     */
    @ParameterizedTest
    @ValueSource(strings = {"equinox", "felix"})
    void onEveryPlatformTheLoaderTakesThatPlatformsEntryFromTheBundle(String framework)
            throws Exception {
        String[][] platforms = {
            // os.name, os.arch, the framework's os.name and processor, the entry, the user's folder
            {"Windows 10", "x86", "Win32", "x86", "win32-x86/pixaron.dll", "AppData/Local"},
            {"Windows 11", "amd64", "Win32", "x86-64", "win32-x86-64/pixaron.dll", "AppData/Local"},
            {"Windows 11", "aarch64", "Win32", "aarch64", "win32-aarch64/pixaron.dll", "AppData/Local"},
            {"Mac OS X", "x86_64", "MacOSX", "x86-64", "darwin-x86-64/libvoskar.jnilib", "Library/Caches"},
            {"Mac OS X", "aarch64", "MacOSX", "aarch64", "darwin-aarch64/libvoskar.jnilib", "Library/Caches"},
        };
        List<String> steps = new ArrayList<>(Arrays.asList("platforms"));
        for (String[] platform : platforms) {
            steps.add(String.join(":", Arrays.copyOfRange(platform, 0, 4)));
        }
        List<String> lines = run(framework, steps.toArray(new String[0]));
        assertEquals(platforms.length, lines.size(), String.join("\n", lines));
        for (int i = 0; i < platforms.length; i++) {
            String[] platform = platforms[i];
            byte[] entry = Files.readAllBytes(DIST.resolve(platform[4]));
            Path file = home.resolve(platform[5]).resolve("kelvra-native").resolve(sha256(entry))
                    .resolve(platform[4].substring(platform[4].indexOf('/') + 1));
            String start = "osgi: " + platform[0] + " " + platform[1] + " (com.kelvra.natives " + VERSION
                    + " resolved): java.lang.UnsatisfiedLinkError: cannot load " + file + ": ";
            assertTrue(lines.get(i).startsWith(start), lines.get(i) + "\ndoes not start with\n" + start);
            // A Mac's file refused by Linux's loader, in its words.
            assertTrue(lines.get(i).endsWith(Failures.loadHint(Platforms.key(platform[0],
                    platform[1]), "invalid ELF header", file.toFile())), lines.get(i));
            assertArrayEquals(entry, Files.readAllBytes(file));
        }
    }

    private static String sha256(byte[] bytes) throws Exception {
        StringBuilder hex = new StringBuilder();
        for (byte b : MessageDigest.getInstance("SHA-256").digest(bytes)) {
            hex.append(String.format("%02x", b & 0xff));
        }
        return hex.toString();
    }
}
