package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Whose folder the loader takes: its process's own, by the owner the file system reports. */
class CacheFolderTest {
    private static final String LOADED = LoaderJvm.LOADED;

    @TempDir Path home;
    @TempDir Path work;

    private Run load(String... options) throws Exception {
        return LoaderJvm.load(home, work, options);
    }

    /** The name of the user this test runs as, as the file system reports it. */
    private String me() throws Exception {
        return Files.getOwner(Files.createTempFile(work, "me", "")).getName();
    }

    /** Another user's name, and "?", the name of a user with no passwd entry, as containers run. */
    @ParameterizedTest(name = "user.name {0}, {1}")
    @CsvSource({
        "someone-else, the cache folder",
        "?, kelvra.native.dir",
    })
    void aUserNameThatIsNotTheOwnersStillLoadsFromItsOwnFolder(String name, String where) throws Exception {
        List<String> options = new ArrayList<>(Arrays.asList("-Duser.name=" + name));
        if (where.equals("kelvra.native.dir")) {
            options.add("-D" + NativeLoader.FOLDER_PROPERTY + "=" + work.resolve("natives"));
        }
        String[] given = options.toArray(new String[0]);
        // The first makes the folders; the second finds them there, made by whom it runs as.
        assertEquals(new Run(0, LOADED, ""), load(given), "first");
        assertEquals(new Run(0, LOADED, ""), load(given), "again");
        Path folder = where.equals("kelvra.native.dir") ? work.resolve("natives")
                : home.resolve(".cache/kelvra-native");
        assertEquals(1, TestFiles.filesUnder(folder).size(), TestFiles.filesUnder(folder).toString());
    }

    @ParameterizedTest(name = "named by the property: {0}, to nothing: {1}")
    @CsvSource({"false, false", "true, false", "false, true"})
    void refusesALinkInPlaceOfItsFolder(boolean named, boolean dangling, @TempDir Path elsewhere)
            throws Exception {
        Path folder = named ? home.resolve("natives") : LoaderJvm.cache(home);
        String[] options = named ? new String[] {"-D" + NativeLoader.FOLDER_PROPERTY + "=" + folder}
                : new String[0];
        Files.createDirectories(folder.getParent());
        Files.createSymbolicLink(folder, dangling ? elsewhere.resolve("gone") : elsewhere);
        Run run = LoaderJvm.load(home, work, options);
        assertEquals(1, run.exitCode());
        assertTrue(run.stderr().contains(folder + " is a link to " + Files.readSymbolicLink(folder)
                + ", and the loader takes no link in place of a folder: name the folder it leads"
                + " to, or remove the link. "),
                run.stderr());
        assertEquals(0, TestFiles.filesUnder(elsewhere).size(), "nothing is planted through the link");
    }

    @Test
    void aRelativeHomeIsTakenFromTheWorkingFolder() throws Exception {
        Run run = ChildJvm.launch(home.getParent(), LoaderJvm.command(home.getFileName(), work,
                LoaderJvm.TEST_JAR));
        assertEquals(new Run(0, LOADED, ""), run);
        assertTrue(LoaderJvm.theOneFile(LoaderJvm.cache(home)).isAbsolute());
    }

    @Test
    void extractsIntoTheFolderThePropertyNames() throws Exception {
        // A relative name, as for the home folder, is taken from the working folder.
        Path chosen = home.resolve("app").resolve("natives");
        Run run = ChildJvm.launch(home, LoaderJvm.command(home.resolve("read-only"), work,
                LoaderJvm.TEST_JAR, "-D" + NativeLoader.FOLDER_PROPERTY + "=app/natives"));
        assertEquals(new Run(0, LOADED, ""), run);
        assertFalse(Files.exists(home.resolve("read-only")), "nothing is extracted under the home");
        Path extracted = LoaderJvm.theOneFile(chosen);
        assertArrayEquals(Files.readAllBytes(LoaderJvm.LIBRARY), Files.readAllBytes(extracted));
        for (Path folder = extracted.getParent(); !folder.equals(chosen.getParent());
                folder = folder.getParent()) {
            assertEquals("rwx------", TestFiles.permissions(folder), folder.toString());
        }
    }

    @Test
    void aFolderOfAnotherUserIsRefusedNamingItsOwner() throws Exception {
        String me = me();
        Path theirs;
        if (me.equals("root")) {
            theirs = Files.createDirectory(work.resolve("theirs"));
            TestFiles.giveToNobody(theirs);
        } else {
            // Not root, the test cannot give a folder away: the system's own is another user's.
            theirs = Paths.get("/usr");
        }
        String owner = Files.getOwner(theirs).getName();
        assertTrue(!owner.equals(me), theirs + " is " + me + "'s own");
        Run run = load("-D" + NativeLoader.FOLDER_PROPERTY + "=" + theirs, "-Duser.name=" + owner);
        assertEquals(1, run.exitCode(), run.stderr());
        assertTrue(run.stderr().contains("cannot extract libvoskar.so into " + theirs), run.stderr());
        assertTrue(run.stderr().contains(": " + theirs + " belongs to " + owner + ", not to " + me
                + ", whom this process runs as: remove it as " + owner + ", or give it back with"
                + " chown -R " + me + " " + theirs + ". Name a folder "), run.stderr());
    }
}
