package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.natives.NativeLoaderTest.Run;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledForJreRange;
import org.junit.jupiter.api.condition.JRE;
import org.junit.jupiter.api.io.TempDir;

/**
 * JDK 24 and later restrict native access: with it granted nothing is printed, and with it
 * denied the loader says which flag grants it. Earlier JDKs need no flag at all, and those
 * before 16 know none: they are started without it. Java 8 has no module path.
 */
class NativeAccessTest {
    private static final String TEST_JAR = System.getProperty("kelvra.test.jar");
    private static final String APP = System.getProperty("kelvra.test.app");
    private static final boolean RESTRICTED = NativeLoaderTest.FEATURE >= 24;
    private static final String CLASS_PATH_GRANT =
            "--enable-native-access=ALL-UNNAMED (our jar on the class path)";
    private static final String MODULE_PATH_GRANT =
            "--enable-native-access=com.kelvra.natives (our module on the module path)";
    private static final String LOADED = "sizeof(2)=4\n";

    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    private Run run(String path, String access) throws Exception {
        List<String> command = new ArrayList<>(Arrays.asList(System.getProperty("java.home")
                + "/bin/java", "-Duser.home=" + home, "-Djava.library.path=" + emptyLibraryPath));
        if (!access.isEmpty() && NativeLoaderTest.KNOWS_NATIVE_ACCESS) {
            command.add(access);
        }
        if (path.equals("class path")) {
            Path classes = Paths.get(LoaderMain.class.getProtectionDomain().getCodeSource()
                    .getLocation().toURI());
            command.addAll(Arrays.asList("-cp", TEST_JAR + ":" + classes, LoaderMain.class.getName()));
        } else {
            command.addAll(Arrays.asList("--module-path", TEST_JAR + ":" + APP, "-m",
                    "com.kelvra.check/com.kelvra.check.Main"));
        }
        return NativeLoaderTest.launch(home, command.toArray(new String[0]));
    }

    @Test
    void grantedOnTheClassPathItLoadsWithoutAWord() throws Exception {
        assertEquals(new Run(0, LOADED, ""), run("class path", "--enable-native-access=ALL-UNNAMED"));
    }

    @Test
    @EnabledForJreRange(min = JRE.JAVA_9)
    void grantedOnTheModulePathItLoadsWithoutAWord() throws Exception {
        assertEquals(new Run(0, LOADED, ""),
                run("module path", "--enable-native-access=com.kelvra.natives"));
    }

    @Test
    void notGrantedOnlyARestrictingJdkWarns() throws Exception {
        Run run = run("class path", "");
        if (!RESTRICTED) {
            assertEquals(new Run(0, LOADED, ""), run);
            return;
        }
        assertEquals(0, run.exitCode(), run.stderr());
        assertTrue(run.stderr().contains("Use --enable-native-access=ALL-UNNAMED"), run.stderr());
    }

    @Test
    void deniedOnTheClassPathItSaysWhichFlagGrantsIt() throws Exception {
        assertDeniedSaysWhichFlagGrantsIt("class path", CLASS_PATH_GRANT);
    }

    @Test
    @EnabledForJreRange(min = JRE.JAVA_9)
    void deniedOnTheModulePathItSaysWhichFlagGrantsIt() throws Exception {
        assertDeniedSaysWhichFlagGrantsIt("module path", MODULE_PATH_GRANT);
    }

    private void assertDeniedSaysWhichFlagGrantsIt(String path, String grant) throws Exception {
        if (!RESTRICTED) {
            // Before JDK 24 there is nothing to deny: the flag the error names is accepted.
            assertEquals(new Run(0, LOADED, ""), run(path, grant.split(" ")[0]));
            return;
        }
        Run run = run(path, "--illegal-native-access=deny");
        assertEquals(1, run.exitCode());
        assertTrue(run.stderr().contains("java.lang.UnsatisfiedLinkError: native access is denied to"
                + " com.kelvra.natives: start Java with " + grant), run.stderr());
        assertTrue(run.stderr().contains("Caused by: java.lang.IllegalCallerException"), run.stderr());
    }
}
