package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.natives.NativeLoaderTest.Run;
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
    private static final Path DIST = Paths.get(System.getProperty("kelvra.release.jar")).getParent();
    private static final Path LIBRARY = Paths.get(System.getProperty("kelvra.test.library"));
    private static final String VERSION = System.getProperty("kelvra.test.version");
    private static final String CLIENT = "client: sizeof(0)=8 serial=\"\"";
    private static final String OWNER_ONLY = "rwx------";

    @TempDir Path home;

    private List<String> run(String framework, String... steps) throws Exception {
        String jar = System.getProperty("kelvra.test." + framework);
        List<String> command = NativeLoaderTest.java(NativeLoaderTest.JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + home, "-cp", jar + File.pathSeparator + NativeLoaderTest.classes(),
                FrameworkMain.class.getName(), TEST_JAR, home.resolve("osgi").toString());
        command.addAll(Arrays.asList(steps));
        Run run = NativeLoaderTest.launch(home, command);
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
        String folder = Pattern.quote(home.resolve(".cache/kelvra-native").resolve(sha256(
                Files.readAllBytes(LIBRARY))).toString());
        List<String> expected = Arrays.asList(
                "osgi: installed com.kelvra.natives " + VERSION + " installed",
                CLIENT, "osgi: started, a first class loader: voskar loaded from FILE",
                CLIENT, "osgi: stopped and started, the same class loader: voskar loaded from FILE",
                CLIENT, "osgi: updated, a new class loader: voskar loaded from FILE",
                CLIENT, "osgi: installed again, a new class loader: voskar loaded from FILE",
                "osgi: a bundle that imports com.kelvra.natives: WHY");
        assertEquals(expected.size(), lines.size(), String.join("\n", lines));
        for (int i = 0; i < expected.size(); i++) {
            String pattern = Pattern.quote(expected.get(i)).replace("FILE", "\\E(" + folder
                    + "(/[1-7])?/libvoskar\\.so)\\Q").replace("WHY", "\\E(.*)\\Q");
            Matcher line = Pattern.compile(pattern).matcher(lines.get(i));
            assertTrue(line.matches(), lines.get(i) + "\nis not\n" + expected.get(i));
            if (expected.get(i).endsWith("FILE")) {
                Path file = Paths.get(line.group(1));
                assertArrayEquals(Files.readAllBytes(LIBRARY), Files.readAllBytes(file));
                assertEquals(OWNER_ONLY, NativeLoaderTest.permissions(file.getParent()));
            } else if (expected.get(i).endsWith("WHY")) {
                // The loader's package is the bundle's own: no bundle may import it.
                assertTrue(line.group(1).contains("com.kelvra.natives")
                        && line.group(1).toLowerCase().contains("resolve"), line.group(1));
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
            assertTrue(lines.get(i).endsWith(NativeLoader.loadHint(NativeLoader.platform(platform[0],
                    platform[1]))), lines.get(i));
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
