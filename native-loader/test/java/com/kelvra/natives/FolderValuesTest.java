package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Values of the folder's properties that no system could take, in a JVM whose file-name encoding
 * is ASCII (LC_ALL=C), as a Western Windows' code page lacks Cyrillic: each is refused with an
 * UnsatisfiedLinkError that names the property and its value, before anything is written.
 */
class FolderValuesTest {
    private static final Path TEST_JAR = Paths.get(System.getProperty("kelvra.test.jar"));
    private static final Path RELEASE_JAR = Paths.get(System.getProperty("kelvra.release.jar"));
    private static final String WINDOWS = "os.name=Windows\\u002010 os.arch=amd64";
    private static final String MAC = "os.name=Mac\\u0020OS\\u0020X os.arch=aarch64";
    private static final String FOLDER = NativeLoader.FOLDER_PROPERTY;
    /** Фёдор: a name that no ASCII encoding, nor Windows' Western code page, has. */
    private static final String FEDOR = "\\u0424\\u0451\\u0434\\u043e\\u0440";
    private static final String NO_ENCODING = "the JVM hands paths to the system in its file-name"
            + " encoding, ANSI_X3.4-1968 (sun.jnu.encoding), which has no ";
    private static final String ENCODABLE_WAY_OUT = "Name a folder whose path the JVM can encode"
            + " with -D" + FOLDER + "=<folder>, or put the library on java.library.path, as the"
            + " README's sections on signed applications describe";
    private static final String WAY_OUT = "Name a folder where this user may write and run code"
            + " with -D" + FOLDER + "=<folder>; a library on java.library.path is tried first, and"
            + " is never extracted";

    /** The table's cases, each "library name=value ..." with the words below for long texts. */
    private static final String CASES = String.join("\n",
        "a NUL in the folder | voskar kelvra.native.dir=WORK/a\\u0000b | kelvra.native.dir=\"WORK/a\\u0000b\" | the folder \"WORK/a\\u0000b\" holds a NUL character, which no path may hold",
        "a NUL in the home | voskar user.home=WORK/h\\u0000 | user.home=\"WORK/h\\u0000\" | the folder \"WORK/h\\u0000/.cache/kelvra-native\" holds a NUL character, which no path may hold",
        "a character Windows forbids | pixaron WINDOWS kelvra.native.dir=WORK/a?b | kelvra.native.dir=\"WORK/a?b\" | the folder \"WORK/a?b\" holds '?' (U+003F), which Windows forbids in a path",
        "a colon past the drive, on Windows | pixaron WINDOWS user.home=WORK/a:b | user.home=\"WORK/a:b\" | the folder \"WORK/a:b/AppData/Local/kelvra-native\" holds ':' (U+003A), which Windows forbids in a path",
        "a character the encoding lacks | voskar kelvra.native.dir=WORK/natives-\\u00e9 | kelvra.native.dir=\"WORK/natives-\\u00e9\" | NO_ENCODING'\\u00e9' (U+00E9), in the folder \"WORK/natives-\\u00e9\"",
        "a blank folder | voskar kelvra.native.dir=\\u0020\\u0020 | kelvra.native.dir=\"\\u0020\\u0020\" | it is blank",
        "an empty folder, which is unset, and an empty home | voskar kelvra.native.dir= user.home= | user.home=\"\" | the JVM knows no home folder for this user",
        "a blank home | voskar user.home=\\u0020 | user.home=\"\\u0020\" | the JVM knows no home folder for this user",
        "the home of a user the system has none for | voskar user.home=? | user.home=\"?\" | the JVM knows no home folder for this user",
        "a name of 256 bytes | voskar kelvra.native.dir=WORK/X256 | kelvra.native.dir=\"WORK/X256\" | the name \"X256\" in the folder \"WORK/X256\" is 256 bytes long: the system takes at most 255",
        "a path too long for Linux | voskar kelvra.native.dir=WORK/DEEP20 | kelvra.native.dir=\"WORK/DEEP20\" | the path of a file the loader writes in the folder \"WORK/DEEP20\" would be <N> bytes long: the system takes at most 4095",
        "a path too long for macOS | voskar MAC kelvra.native.dir=WORK/DEEP5 | kelvra.native.dir=\"WORK/DEEP5\" | the path of a file the loader writes in the folder \"WORK/DEEP5\" would be <N> bytes long: the system takes at most 1023",
        "a path too long for Windows to load a DLL by | pixaron WINDOWS kelvra.native.dir=WORK/X200 | kelvra.native.dir=\"WORK/X200\" | the path of the library in the folder \"WORK/X200\" would be <N> characters long: the system takes at most 259",
        "a home the encoding lacks, on Windows | pixaron WINDOWS user.home=WORK/home-FEDOR | user.home=\"WORK/home-FEDOR\" | NO_ENCODING'\\u0424' (U+0424), in the folder \"WORK/home-FEDOR/AppData/Local/kelvra-native\"",
        "a home the encoding lacks, on a Mac | voskar MAC user.home=WORK/home-FEDOR | user.home=\"WORK/home-FEDOR\" | NO_ENCODING'\\u0424' (U+0424), in the folder \"WORK/home-FEDOR/Library/Caches/kelvra-native\"",
        "a home the encoding lacks, here | voskar user.home=WORK/home-FEDOR | user.home=\"WORK/home-FEDOR\" | NO_ENCODING'\\u0424' (U+0424), in the folder \"WORK/home-FEDOR/.cache/kelvra-native\"");

    @TempDir static Path work;
    /** What the one child JVM printed for each case, and what it left in the folder. */
    private static final Map<String, String> OUTCOMES = new HashMap<>();
    private static List<Path> left;

    @BeforeAll
    static void runEveryCaseInOneJvm() throws Exception {
        List<String> cases = cases().map(columns -> columns[1]).collect(Collectors.toList());
        List<String> lines = run(TEST_JAR, cases);
        for (int i = 0; i < cases.size(); i++) {
            OUTCOMES.put(cases.get(i), lines.get(i));
        }
        try (Stream<Path> files = Files.walk(work)) {
            left = files.filter(path -> !path.equals(work)).collect(Collectors.toList());
        }
    }

    static Stream<String[]> cases() {
        return Arrays.stream(CASES.split("\n")).map(row -> row.split("\\|"))
                .map(columns -> Arrays.stream(columns).map(String::trim).toArray(String[]::new));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void isRefusedNamingThePropertyAndItsValue(String what, String testCase, String setting,
            String why) {
        String library = testCase.substring(0, testCase.indexOf(' '));
        String file = library.equals("pixaron") ? "pixaron.dll"
                : testCase.contains("MAC") ? "libvoskar.jnilib" : "libvoskar.so";
        String wayOut = why.startsWith("NO_ENCODING") ? ENCODABLE_WAY_OUT : WAY_OUT;
        String expected = "java.lang.UnsatisfiedLinkError: cannot extract " + file
                + " into the folder that " + shown(setting) + " names: " + shown(why) + ". " + wayOut;
        String line = OUTCOMES.get(testCase);
        assertTrue(Pattern.matches(Pattern.quote(expected).replace("<N>", "\\E[0-9]+\\Q"), line),
                what + ":\n" + line + "\nis not\n" + expected);
    }

    @Test
    void aRefusedFolderIsNeverMade() {
        assertEquals(Collections.emptyList(), left);
    }

    @Test
    void anEncodableFolderTakesTheLoadToTheSystemWhoseRefusalIsExplainedForThePlatform()
            throws Exception {
        String settings = " user.home=WORK/loads/home-FEDOR kelvra.native.dir=WORK/loads/natives";
        List<String> lines = run(TEST_JAR, Arrays.asList("pixaron WINDOWS" + settings,
                "voskar MAC" + settings, "voskar" + settings));
        String natives = work.resolve("loads/natives").toString();
        String cannotLoad = "java.lang.UnsatisfiedLinkError: cannot load " + natives + "/";
        assertTold(lines.get(0), cannotLoad, "/pixaron.dll: ", "A code-integrity policy (Windows"
                + " Defender Application Control, AppLocker) or antivirus may block unsigned DLLs:"
                + " sign the DLL and ship it on java.library.path, where nothing is written at run"
                + " time, as the README's \"Inside a signed Windows application\" describes"
                + " <- java.lang.UnsatisfiedLinkError");
        // A Mac's file, refused in Linux's words, which are none of a Mac's that the loader knows.
        assertTold(lines.get(1), cannotLoad, "/libvoskar.jnilib: ", Failures.WHAT_TO_DO
                + " <- java.lang.UnsatisfiedLinkError");
        assertTrue(Pattern.matches(Pattern.quote("loaded from " + natives + "/") + "[0-9a-f]{64}"
                + Pattern.quote("/libvoskar.so"), lines.get(2)), lines.get(2));
    }

    private static void assertTold(String line, String start, String file, String end) {
        assertTrue(line.startsWith(start) && line.contains(file) && line.endsWith(end),
                line + "\nis not " + start + "..." + file + "..." + end);
    }

    /** The text as the child JVM prints it, after the table's words are replaced. */
    private static String shown(String text) {
        return FolderMain.escaped(FolderMain.unescaped(expand(text)));
    }

    private static String expand(String text) {
        String deep20 = String.join("/", Collections.nCopies(20, x(200)));
        String deep5 = String.join("/", Collections.nCopies(5, x(200)));
        return text.replace("NO_ENCODING", NO_ENCODING).replace("WINDOWS", WINDOWS)
                .replace("MAC", MAC).replace("WORK", work.toString()).replace("FEDOR", FEDOR)
                .replace("X256", x(256)).replace("X200", x(200))
                .replace("DEEP20", deep20).replace("DEEP5", deep5);
    }

    private static String x(int count) {
        return String.join("", Collections.nCopies(count, "x"));
    }

    /** The lines a child JVM printed, one per case, after checking that it printed only those. */
    private static List<String> run(Path jar, List<String> cases) throws Exception {
        List<String> command = new ArrayList<>(Arrays.asList("env", "LC_ALL=C"));
        command.addAll(ChildJvm.java(ChildJvm.JAVA, "-Djava.library.path=" + work, "-cp",
                jar + ":" + ChildJvm.classes(), FolderMain.class.getName()));
        for (String testCase : cases) {
            command.add(expand(testCase));
        }
        Run run = ChildJvm.launch(work, command.toArray(new String[0]));
        assertEquals(0, run.exitCode(), run.stderr());
        List<String> lines = Arrays.asList(run.stdout().split("\n"));
        assertEquals(cases.size(), lines.size(), run.stdout());
        return lines;
    }
}
