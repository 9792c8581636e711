package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * JDK 24 and later restrict native access: with it granted nothing is printed, and with it
 * denied the loader says which flag grants it. Earlier JDKs need no flag at all, and those
 * before 16 know none: there the cases of the flags do not run, and the case without any runs
 * on the class path and, from Java 9, the module path.
 */
class NativeAccessTest {
    private static final String TEST_JAR = System.getProperty("kelvra.test.jar");
    private static final String APP = System.getProperty("kelvra.test.app");
    private static final boolean RESTRICTED = ChildJvm.FEATURE >= 24;
    private static final String CLASS_PATH_GRANT =
            "--enable-native-access=ALL-UNNAMED (our jar on the class path)";
    private static final String MODULE_PATH_GRANT =
            "--enable-native-access=com.kelvra.natives (our module on the module path)";
    private static final String LOADED = "sizeof(2)=4\n";

    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    private Run run(String path, String access) throws Exception {
        List<String> command = ChildJvm.ungranted(ChildJvm.JAVA,
                "-Duser.home=" + home, "-Djava.library.path=" + emptyLibraryPath);
        if (!access.isEmpty()) {
            command.add(access);
        }
        if (path.equals("class path")) {
            command.addAll(Arrays.asList("-cp", TEST_JAR + ":" + ChildJvm.classes(),
                    LoaderMain.class.getName()));
        } else {
            assumeTrue(ChildJvm.FEATURE >= 9, "Java 8 has no module path");
            command.addAll(Arrays.asList("--module-path", TEST_JAR + ":" + APP, "-m",
                    "com.kelvra.check/com.kelvra.check.Main"));
        }
        return ChildJvm.launch(home, command.toArray(new String[0]));
    }

    /** What the loader's refusal names to grant native access on the path, and why. */
    private static String grant(String path) {
        return path.equals("class path") ? CLASS_PATH_GRANT : MODULE_PATH_GRANT;
    }

    /** The flag alone that grants it. */
    private static String flag(String path) {
        return grant(path).split(" ")[0];
    }

    private static void assumeKnown() {
        assumeTrue(ChildJvm.KNOWS_NATIVE_ACCESS, "Java " + ChildJvm.FEATURE + " knows no native access options");
    }

    private static void assumeRestricted() {
        assumeTrue(RESTRICTED, "Java " + ChildJvm.FEATURE + " denies no native access");
    }

    @ParameterizedTest
    @ValueSource(strings = {"class path", "module path"})
    void grantedItLoadsWithoutAWord(String path) throws Exception {
        assumeKnown();
        assertEquals(new Run(0, LOADED, ""), run(path, flag(path)));
    }

    @ParameterizedTest
    @ValueSource(strings = {"class path", "module path"})
    void notGrantedOnlyARestrictingJdkWarns(String path) throws Exception {
        Run run = run(path, "");
        if (!RESTRICTED) {
            assertEquals(new Run(0, LOADED, ""), run);
            return;
        }
        assertEquals(0, run.exitCode(), run.stderr());
        assertTrue(run.stderr().contains("Use " + flag(path)), run.stderr());
    }

    @ParameterizedTest
    @ValueSource(strings = {"class path", "module path"})
    void deniedItSaysWhichFlagGrantsIt(String path) throws Exception {
        assumeRestricted();
        Run run = run(path, "--illegal-native-access=deny");
        assertEquals(1, run.exitCode());
        assertTrue(run.stderr().contains("java.lang.UnsatisfiedLinkError: native access is denied to"
                + " com.kelvra.natives: start Java with " + grant(path)), run.stderr());
        assertTrue(run.stderr().contains("Caused by: java.lang.IllegalCallerException"), run.stderr());
    }
}
