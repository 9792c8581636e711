package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.natives.NativeLoaderTest.Run;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * JDK 24 and later restrict native access: with it granted nothing is printed, and with it
 * denied the loader says which flag grants it. Earlier JDKs need no flag at all.
 */
class NativeAccessTest {
    private static final String TEST_JAR = System.getProperty("kelvra.test.jar");
    private static final String APP = System.getProperty("kelvra.test.app");
    private static final boolean RESTRICTED = Runtime.version().feature() >= 24;
    private static final String LOADED = "sizeof(2)=4\n";

    @TempDir Path home;
    @TempDir Path emptyLibraryPath;

    private Run run(String path, String access) throws Exception {
        List<String> command = new ArrayList<>(List.of(System.getProperty("java.home") + "/bin/java",
                "-Duser.home=" + home, "-Djava.library.path=" + emptyLibraryPath));
        if (!access.isEmpty()) {
            command.add(access);
        }
        if (path.equals("class path")) {
            Path classes = Path.of(LoaderMain.class.getProtectionDomain().getCodeSource().getLocation().toURI());
            command.addAll(List.of("-cp", TEST_JAR + ":" + classes, LoaderMain.class.getName()));
        } else {
            command.addAll(List.of("--module-path", TEST_JAR + ":" + APP, "-m",
                    "com.kelvra.check/com.kelvra.check.Main"));
        }
        return NativeLoaderTest.launch(home, command.toArray(new String[0]));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "class path,  --enable-native-access=ALL-UNNAMED",
        "module path, --enable-native-access=com.kelvra.natives",
    })
    void grantedItLoadsWithoutAWord(String path, String access) throws Exception {
        assertEquals(new Run(0, LOADED, ""), run(path, access));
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

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "class path,  --enable-native-access=ALL-UNNAMED (our jar on the class path)",
        "module path, --enable-native-access=com.kelvra.natives (our module on the module path)",
    })
    void deniedItSaysWhichFlagGrantsIt(String path, String grant) throws Exception {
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
