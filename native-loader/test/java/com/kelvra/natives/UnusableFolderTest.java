package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** A folder where the library cannot be extracted or cannot run: the error says why, and what to do. */
class UnusableFolderTest {
    private static final Path TEST_JAR = Paths.get(System.getProperty("kelvra.test.jar"));
    private static final String WHAT_TO_DO = "Name a folder where this user may write and run code"
            + " with -D" + NativeLoader.FOLDER_PROPERTY + "=<folder>; a library on java.library.path"
            + " is tried first, and is never extracted";
    @TempDir Path work;

    /** A tmpfs mounted over the folder, in a mount namespace of the child's own. */
    private List<String> tmpfs(Path folder, String options) throws Exception {
        List<String> mounted = Arrays.asList("unshare", "--map-root-user", "--mount", "sh", "-c",
                "mount -t tmpfs -o " + options + " tmpfs \"$0\" || exit 125; exec \"$@\"",
                folder.toString());
        Run probe = launch(mounted, Arrays.asList("true"));
        assertEquals(0, probe.exitCode(), "this test needs a mount namespace of its own, where a"
                + " tmpfs can be mounted (root, or unprivileged user namespaces): " + probe.stderr());
        return mounted;
    }

    @Test
    void aHomeThatCannotRunCodeIsNamedAsSuch() throws Exception {
        Path home = Files.createDirectory(work.resolve("home"));
        List<String> noexec = tmpfs(home, "noexec");

        Run run = launch(noexec, loadVoskar(home));
        assertEquals(1, run.exitCode(), run.stdout());
        String cannotLoad = "cannot load " + home.resolve(".cache/kelvra-native");
        assertTold(run.stderr(), cannotLoad, "The file system may not allow running code there"
                + " (mounted noexec?). " + WHAT_TO_DO);
        assertTrue(run.stderr().contains("Caused by: java.lang.UnsatisfiedLinkError: "), run.stderr());

        Run check = launch(noexec, selfCheck(home));
        assertEquals(1, check.exitCode(), check.stdout());
        assertTold(check.stdout(), "voskar FAILED: java.lang.UnsatisfiedLinkError: " + cannotLoad,
                "(mounted noexec?). " + WHAT_TO_DO);

        Path usable = work.resolve("natives");
        assertEquals(new Run(0, "sizeof(2)=4\n", ""),
                launch(noexec, loadVoskar(home, "-D" + NativeLoader.FOLDER_PROPERTY + "=" + usable)));
    }

    @Test
    void aHomeThatCannotBeWrittenIsNamedAsSuch() throws Exception {
        // Root may write anywhere: a root run gives up the capabilities that let it, and so
        // meets the folder's permissions as its owner, and still reaches the build tree, its own.
        boolean root = System.getProperty("user.name").equals("root");
        List<String> user = root
                ? Arrays.asList("setpriv", "--bounding-set=-dac_override,-dac_read_search")
                : Collections.<String>emptyList();
        Path home = Files.createDirectory(work.resolve("home"));
        Files.setPosixFilePermissions(home, PosixFilePermissions.fromString("r-xr-xr-x"));

        Run run = launch(user, loadVoskar(home));
        assertEquals(1, run.exitCode(), run.stdout());
        String cannotExtract = "cannot extract libvoskar.so into "
                + home.resolve(".cache/kelvra-native");
        assertTold(run.stderr(), cannotExtract, "no permission to create or write "
                + home.resolve(".cache") + ". " + WHAT_TO_DO);
        assertTrue(run.stderr().contains("Caused by: java.nio.file.AccessDeniedException: "),
                run.stderr());

        Run check = launch(user, selfCheck(home));
        assertEquals(1, check.exitCode(), check.stdout());
        assertTold(check.stdout(), "voskar FAILED: java.lang.UnsatisfiedLinkError: " + cannotExtract,
                WHAT_TO_DO);

        Path writable = Files.createDirectory(work.resolve("writable"));
        assertEquals(new Run(0, "sizeof(2)=4\n", ""), launch(user, loadVoskar(home,
                "-D" + NativeLoader.FOLDER_PROPERTY + "=" + writable.resolve("natives"))));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        // what, mount options, filled, too small for a DLL as well
        "too small for the library, size=8k, false, false",
        "filled before the load, size=1m, true, true",
        "with too few inodes for the file, nr_inodes=3, false, true",
    })
    void aFolderWithoutRoomSaysSoAndLeavesNothing(String what, String options, boolean fill,
            boolean forADll) throws Exception {
        Path disk = Files.createDirectory(work.resolve("disk"));
        Path listing = work.resolve("left-on-disk");
        // Fills the disk first where asked; lists what is left on it once the command ends.
        List<String> full = Arrays.asList("unshare", "--map-root-user", "--mount", "sh", "-c",
                "mount -t tmpfs -o " + options + " tmpfs \"$0\" || exit 125; "
                        + (fill ? "dd if=/dev/zero of=\"$0/filler\" bs=4k 2>/dev/null; " : "")
                        + "\"$@\"; status=$?; find \"$0\" ! -type d ! -name filler > " + listing
                        + "; exit $status", disk.toString());
        Path natives = disk.resolve("kelvra-native");
        String folderProperty = "-D" + NativeLoader.FOLDER_PROPERTY + "=" + natives;
        String cannotExtract = "cannot extract libvoskar.so into " + natives;

        Run run = launch(full, loadVoskar(work, folderProperty));
        assertEquals(1, run.exitCode(), run.stdout());
        assertTold(run.stderr(), cannotExtract, ": No space left on device. " + WHAT_TO_DO);
        assertTrue(run.stderr().contains("Caused by: java.io.IOException: No space left on device")
                || run.stderr().contains("Caused by: java.nio.file.FileSystemException: "),
                run.stderr());
        assertEquals("", new String(Files.readAllBytes(listing), StandardCharsets.UTF_8), "no file is left behind");

        Run check = launch(full, selfCheck(work, folderProperty));
        assertEquals(1, check.exitCode(), check.stdout());
        assertTold(check.stdout(), "voskar FAILED: java.lang.UnsatisfiedLinkError: " + cannotExtract,
                ": No space left on device. " + WHAT_TO_DO);
        assertEquals("", new String(Files.readAllBytes(listing), StandardCharsets.UTF_8), "no file is left behind");

        // On Windows too, where a rename is waited out: a write that fails is not.
        List<String> windows = ChildJvm.java(ChildJvm.JAVA, "-Duser.home=" + work,
                "-Djava.library.path=" + work, folderProperty, "-cp", TEST_JAR + ":" + ChildJvm.classes(),
                PlatformMain.class.getName(), "Windows 10", "amd64", SelfCheck.class.getName());
        if (forADll) {
            Run onWindows = launch(full, windows);
            assertEquals(1, onWindows.exitCode(), onWindows.stdout());
            assertTold(onWindows.stdout(), "pixaron FAILED: java.lang.UnsatisfiedLinkError: cannot"
                    + " extract pixaron.dll into " + natives, ": No space left on device. " + WHAT_TO_DO);
            assertEquals("", new String(Files.readAllBytes(listing), StandardCharsets.UTF_8),
                    "no file is left behind");
        }

        assertEquals(new Run(0, "sizeof(2)=4\n", ""), launch(full, loadVoskar(work,
                "-D" + NativeLoader.FOLDER_PROPERTY + "=" + work.resolve("natives"))));
    }

    private static void assertTold(String output, String start, String end) {
        int at = output.indexOf(start);
        assertTrue(at >= 0, "no \"" + start + "\" in:\n" + output);
        int line = output.indexOf('\n', at);
        assertTrue(output.substring(at, line < 0 ? output.length() : line).endsWith(end), output);
    }

    /** The loader's child JVM. */
    private List<String> loadVoskar(Path home, String... options) {
        List<String> command = ChildJvm.java(ChildJvm.JAVA,
                "-Duser.home=" + home, "-Djava.library.path=" + work);
        command.addAll(Arrays.asList(options));
        command.addAll(Arrays.asList("-cp", TEST_JAR + ":" + ChildJvm.classes(),
                LoaderMain.class.getName()));
        return command;
    }

    private List<String> selfCheck(Path home, String... options) {
        List<String> command = ChildJvm.ungranted(ChildJvm.JAVA, "-Duser.home=" + home,
                "-Djava.library.path=" + work);
        command.addAll(Arrays.asList(options));
        command.addAll(Arrays.asList("-jar", TEST_JAR.toString()));
        return command;
    }

    private Run launch(List<String> prefix, List<String> command) throws Exception {
        List<String> whole = new ArrayList<>(prefix);
        whole.addAll(command);
        return ChildJvm.launch(work, whole.toArray(new String[0]));
    }
}
