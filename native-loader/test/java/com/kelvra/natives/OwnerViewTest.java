package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The branch that Windows takes, whose file systems have owners but no POSIX modes: in a given
 * folder, each folder and a copy found there is compared with whom the process runs as through
 * the owner view, asked without writing; the cache folder, in the user's profile, takes the
 * profile's access list. The trace says what was checked and nothing more.
 */
class OwnerViewTest {
    private static final String LOADED = LoaderJvm.LOADED;
    private static final String TRACE = "-D" + Trace.PROPERTY + "=true";

    @TempDir Path home;
    @TempDir Path work;

    private Run load(String... options) throws Exception {
        List<String> command = LoaderJvm.command(home, work, LoaderJvm.TEST_JAR, options);
        command.add(command.size() - 1, OwnerViewMain.class.getName());
        return ChildJvm.launch(home, command);
    }

    private String folderLines(Run run) {
        StringBuilder lines = new StringBuilder();
        for (String line : run.stderr().split("\n")) {
            if (line.startsWith(Trace.PREFIX + "folder ") && !line.contains(", from ")) {
                lines.append(line).append('\n');
            }
        }
        return lines.toString();
    }

    /**
     * A given folder's folders have their owners checked; the cache folder, in the user's
     * profile, takes the profile's access list. Neither warm load writes.
     */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"a given folder", "the cache folder"})
    void aColdAndAWarmLoadSayWhatWasCheckedAndTheWarmOneWritesNothing(String where)
            throws Exception {
        boolean given = where.equals("a given folder");
        Path folder = given ? work.resolve("natives") : LoaderJvm.cache(home);
        String named = given ? "-D" + NativeLoader.FOLDER_PROPERTY + "=" + folder : TRACE;
        Run cold = load(TRACE, named);
        assertEquals(0, cold.exitCode(), cold.stderr());
        Path copy = LoaderJvm.theOneFile(folder);
        String me = Files.getOwner(copy).getName();
        String checked = given ? me + "'s (its owner checked; its access list is not read)\n"
                : "in the user's profile, with its access list (not read)\n";
        assertEquals(Trace.PREFIX + "folder " + folder + ": made, " + checked
                + Trace.PREFIX + "folder " + copy.getParent() + ": made, " + checked, folderLines(cold));

        Thread.sleep(20);
        Path top = given ? folder : home;
        Map<String, String> before = TestFiles.state(top);
        Run warm = load(TRACE, named);
        assertEquals(0, warm.exitCode(), warm.stderr());
        String found = given ? "" : "there, ";
        assertEquals(Trace.PREFIX + "folder " + folder + ": " + found + checked
                + Trace.PREFIX + "folder " + copy.getParent() + ": " + found + checked, folderLines(warm));
        assertEquals(before, TestFiles.state(top), "the warm load wrote nothing");
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"the given folder", "the copy"})
    void anotherUsersFolderOrCopyIsRefusedNamingItsOwner(String whose) throws Exception {
        boolean root = TestFiles.root(work);
        assumeTrue(root || whose.equals("the given folder"), "only root can give a copy to"
                + " another user (chown)");
        String me = Files.getOwner(Files.createTempFile(work, "me", "")).getName();
        // Not root, the test cannot give a folder away: the system's own is another user's.
        Path given = root ? Files.createDirectory(work.resolve("natives")) : Paths.get("/usr");
        String named = "-D" + NativeLoader.FOLDER_PROPERTY + "=" + given;
        Path theirs = given;
        if (whose.equals("the copy")) {
            assertEquals(new Run(0, LOADED, ""), load(named));
            theirs = LoaderJvm.theOneFile(given);
        }
        if (root) {
            TestFiles.giveToNobody(theirs);
        }
        String owner = Files.getOwner(theirs).getName();
        Run run = load(named);
        assertEquals(1, run.exitCode(), run.stderr());
        assertTrue(run.stderr().contains(": " + theirs + " belongs to " + owner + ", not to " + me
                + ", whom this process runs as: remove it as " + owner + ", or have an"
                + " administrator make " + me + " its owner. "), run.stderr());
    }
}
