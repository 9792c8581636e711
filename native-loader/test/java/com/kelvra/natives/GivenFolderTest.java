package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The folder that kelvra.native.dir names is checked and never changed: taken where nobody else
 * may write in it, refused where another user could replace what the loader makes there, and,
 * shared with the sticky bit, given a folder of each user's own.
 */
class GivenFolderTest {
    private static final String LOADED = LoaderJvm.LOADED;
    private static final Path SYSTEM_JAVA = java.nio.file.Paths.get("/usr/bin/java");

    @TempDir Path home;
    @TempDir Path work;

    private static String named(Path folder) {
        return "-D" + NativeLoader.FOLDER_PROPERTY + "=" + folder;
    }

    @ParameterizedTest(name = "mode {0}: {1}")
    @CsvSource({
        // mode, where the copies' folders go, or who may write in it
        "0700, the folder itself",
        "0755, the folder itself",
        "2755, the folder itself",
        "1777, this user's own folder in it",
        "3775, this user's own folder in it",
        "2775, refused: its group",
        "0757, refused: others",
        "0777, refused: its group and others",
    })
    void keepsItsModeThroughAColdAndAWarmLoad(String mode, String outcome) throws Exception {
        Path given = Files.createDirectory(work.resolve("natives"));
        TestFiles.chmod(given, mode);
        for (String load : new String[] {"cold", "warm"}) {
            Run run = LoaderJvm.load(home, work, named(given));
            assertEquals(mode, TestFiles.mode(given), load + " load");
            if (outcome.startsWith("refused: ")) {
                assertEquals(1, run.exitCode(), run.stderr());
                assertTrue(run.stderr().contains("cannot extract libvoskar.so into " + given + ": "
                        + given + " is writable by " + outcome.substring("refused: ".length())
                        + " (mode " + mode + "), so another user could replace the loader's folders"
                        + " in it: take that from them (chmod go-w " + given + "), or name a folder"
                        + " of this user's own. "), run.stderr());
                assertEquals(Collections.emptyList(), TestFiles.childrenOf(given), "nothing is made in it");
                continue;
            }
            assertEquals(new Run(0, LOADED, ""), run, load + " load");
            Path base = outcome.equals("the folder itself") ? given
                    : given.resolve("kelvra-native-" + TestFiles.uid(work));
            Path copy = LoaderJvm.theOneFile(given);
            assertEquals(base, copy.getParent().getParent(), load + " load");
            // Made in a set-group-id folder, they take its group and that bit, as the system makes them.
            for (Path folder = copy.getParent(); !folder.equals(given); folder = folder.getParent()) {
                assertEquals("rwx------", TestFiles.permissions(folder), folder.toString());
            }
        }
    }

    @Test
    void twoUsersNamingOneStickyFolderEachLoadFromTheirOwn() throws Exception {
        List<String> other = TestFiles.otherUser(work);
        List<String> me = Collections.emptyList();
        TestFiles.chmod(work, "0755");
        Path shared = Files.createDirectory(work.resolve("shared"));
        TestFiles.chmod(shared, "1777");
        // The other user runs the system's java: Java 8's launcher finds its runtime by
        // access(2), which takes no capability for a user other than root, in a tree it cannot
        // enter. Through a link of another name, which ChildJvm does not take for a JDK's
        // bin/java, so that it passes none of the test JDK's -XX options, which another JDK
        // may warn of.
        assertTrue(Files.isExecutable(SYSTEM_JAVA), "no " + SYSTEM_JAVA + ": apt-get install default-jre-headless");
        Path systemJava = Files.createSymbolicLink(work.resolve("system-java"), SYSTEM_JAVA);
        for (int round = 0; round < 2; round++) {
            assertEquals(new Run(0, LOADED, ""), LoaderJvm.load(home, work, named(shared)), "this user");
            List<String> theirs = new ArrayList<>(other);
            theirs.addAll(LoaderJvm.command(shared, work, LoaderJvm.TEST_JAR, named(shared)));
            theirs.set(other.size(), systemJava.toString());
            assertEquals(new Run(0, LOADED, ""), ChildJvm.launch(shared, theirs), "the other user");
        }
        // Each user's folder is named by the uid the user has, and is that user's as it sees it.
        List<Path> owns = new ArrayList<>();
        for (List<String> user : Arrays.asList(me, other)) {
            List<String> id = new ArrayList<>(user);
            id.addAll(Arrays.asList("id", "-u"));
            Path own = shared.resolve("kelvra-native-" + ChildJvm.launch(work, id).stdout().trim());
            owns.add(own);
            Path copy = LoaderJvm.theOneFile(own);
            String uid = own.getFileName().toString().substring("kelvra-native-".length());
            for (Path path = copy; !path.equals(shared); path = path.getParent()) {
                assertEquals(Integer.parseInt(uid), TestFiles.ownerAsSeenBy(user, path), path.toString());
            }
            assertEquals("0700", TestFiles.mode(own));
        }
        owns.sort(null);
        assertEquals(owns, TestFiles.childrenOf(shared));
        assertEquals("1777", TestFiles.mode(shared));
    }

    @Test
    void aFolderOfAnotherUserInASharedOneIsRefusedNamingItsOwner() throws Exception {
        assumeTrue(TestFiles.root(work), "only root can give a folder to another user (chown)");
        Path shared = Files.createDirectory(work.resolve("shared"));
        TestFiles.chmod(shared, "1777");
        Path planted = Files.createDirectory(shared.resolve("kelvra-native-0"));
        TestFiles.giveToNobody(planted);
        Run run = LoaderJvm.load(home, work, named(shared));
        assertEquals(1, run.exitCode(), run.stderr());
        assertTrue(run.stderr().contains(": " + planted + " belongs to nobody, not to root, whom"
                + " this process runs as: remove it as nobody, or give it back with chown -R root "
                + planted + ". "), run.stderr());
    }
}
