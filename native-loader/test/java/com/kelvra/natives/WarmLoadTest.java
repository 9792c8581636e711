package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * A load that finds its copy in place writes nothing: it makes, changes and removes no file and
 * no folder, so a filled cache loads from a read-only file system.
 */
class WarmLoadTest {
    private static final String LOADED = LoaderJvm.LOADED;

    @TempDir Path home;
    @TempDir Path work;

    /** The options that name the folder, made with the mode; none for the cache folder. */
    private String[] folder(String where, String mode) throws Exception {
        if (where.equals("the cache folder")) {
            return new String[0];
        }
        Path given = Files.createDirectory(work.resolve("natives"));
        TestFiles.chmod(given, mode);
        return new String[] {"-D" + NativeLoader.FOLDER_PROPERTY + "=" + given};
    }

    private Path top(String where) {
        return where.equals("the cache folder") ? home : work.resolve("natives");
    }

    @ParameterizedTest(name = "{0} {1}, {2}")
    @CsvSource({
        "the cache folder, '', /proc",
        "a given folder, 0755, /proc",
        "a shared folder, 1777, /proc",
        // As on macOS, where the JDK's account of the process's user says whom it runs as.
        "the cache folder, '', no /proc",
        "a shared folder, 1777, no /proc",
    })
    void leavesTheFoldersListingModesAndTimesAsTheyWere(String where, String mode, String proc)
            throws Exception {
        String[] options = folder(where, mode);
        assertEquals(new Run(0, LOADED, ""), load(proc, options), "cold");
        // A time a write would set differs from the cold load's, even where the clock is coarse.
        Thread.sleep(20);
        Map<String, String> before = TestFiles.state(top(where));
        assertEquals(new Run(0, LOADED, ""), load(proc, options), "warm");
        assertEquals(before, TestFiles.state(top(where)));
    }

    private Run load(String proc, String[] options) throws Exception {
        List<String> command = LoaderJvm.command(home, work, LoaderJvm.TEST_JAR, options);
        if (proc.equals("no /proc")) {
            command.add(command.size() - 1, NoProcMain.class.getName());
        }
        return ChildJvm.launch(home, command);
    }

    @ParameterizedTest(name = "{0} {1}")
    @CsvSource({
        "the cache folder, ''",
        "the cache folder, 0755",
        "a given folder, 0755",
        "a shared folder, 1777",
    })
    void loadsAFilledCacheOnAReadOnlyFileSystemWithAReadOnlyTmpdir(String where, String mode)
            throws Exception {
        String[] options = folder(where, mode);
        // Filled by the user that the read-only load runs as: root of a user namespace, whose
        // files in a shared folder are kelvra-native-0's, whoever runs the test.
        List<String> cold = new ArrayList<>(Arrays.asList("unshare", "--map-root-user"));
        cold.addAll(LoaderJvm.command(home, work, LoaderJvm.TEST_JAR, options));
        assertEquals(new Run(0, LOADED, ""), ChildJvm.launch(work, cold), "cold");
        if (where.equals("the cache folder") && !mode.isEmpty()) {
            TestFiles.chmod(LoaderJvm.cache(home), mode);
        }
        Path tmp = Files.createDirectory(work.resolve("tmp"));
        Path filled = where.equals("the cache folder") ? LoaderJvm.cache(home) : top(where);
        // Both folders bound read-only over themselves, in a mount namespace of the child's own.
        List<String> command = new ArrayList<>(Arrays.asList("unshare", "--map-root-user", "--mount",
                "sh", "-c", "for f in \"$0\" \"$1\"; do mount --bind \"$f\" \"$f\" && mount -o remount,bind,ro"
                        + " \"$f\" || exit 125; done; shift; exec \"$@\"",
                filled.toString(), tmp.toString()));
        List<String> readOnly = new ArrayList<>(command);
        readOnly.addAll(Arrays.asList("touch", filled.resolve("written").toString()));
        Run probe = ChildJvm.launch(work, readOnly);
        assertEquals(1, probe.exitCode(), "this test needs a mount namespace of its own, where a"
                + " folder can be bound read-only (root, or unprivileged user namespaces): " + probe.stderr());
        List<String> withTmp = new ArrayList<>(Arrays.asList(options));
        withTmp.add("-Djava.io.tmpdir=" + tmp);
        command.addAll(LoaderJvm.command(home, work, LoaderJvm.TEST_JAR, withTmp.toArray(new String[0])));
        assertEquals(new Run(0, LOADED, ""), ChildJvm.launch(work, command));
    }
}
