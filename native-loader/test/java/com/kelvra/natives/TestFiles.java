package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.kelvra.testing.ChildJvm;
import com.kelvra.testing.ChildJvm.Run;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/** What the tests read of files and folders. */
final class TestFiles {
    private TestFiles() {}

    /** Every file under the folder, whatever its name, so leftovers show. */
    static List<Path> filesUnder(Path folder) throws IOException {
        try (Stream<Path> walk = Files.walk(folder)) {
            return walk.filter(p -> !Files.isDirectory(p, LinkOption.NOFOLLOW_LINKS)).sorted()
                    .collect(Collectors.toList());
        }
    }

    /** Gives the path the mode, which chmod(1) takes with the set-id and sticky bits, as here. */
    static void chmod(Path path, String mode) throws Exception {
        Run chmod = ChildJvm.launch(path.getParent(), "chmod", mode, path.toString());
        assertEquals(0, chmod.exitCode(), "chmod " + mode + " " + path + ": " + chmod.stderr());
        assertEquals(mode, mode(path));
    }

    /** Gives the path to nobody (65534), as only root can. */
    static void giveToNobody(Path path) throws Exception {
        Run chown = ChildJvm.launch(path.getParent(), "chown", "65534:65534", path.toString());
        assertEquals(0, chown.exitCode(), "chown, as root: " + chown.stderr());
    }

    /** What the folder holds, sorted. */
    static List<Path> childrenOf(Path folder) throws IOException {
        try (Stream<Path> list = Files.list(folder)) {
            return list.sorted().collect(Collectors.toList());
        }
    }

    /** The mode's permission bits, with the set-id and sticky bits: "1777", "0700". */
    static String mode(Path path) throws IOException {
        int mode = (Integer) Files.getAttribute(path, "unix:mode", LinkOption.NOFOLLOW_LINKS);
        return String.format("%04o", mode & 07777);
    }

    /**
     * Every path under the folder, itself included, with what a write would change: its mode,
     * owner, size, and its times of change (mtime, and ctime, which a chmod to the same mode moves).
     */
    static Map<String, String> state(Path folder) throws IOException {
        Map<String, String> state = new TreeMap<>();
        try (Stream<Path> walk = Files.walk(folder)) {
            for (Path path : (Iterable<Path>) walk::iterator) {
                Map<String, Object> read = Files.readAttributes(path, "unix:mode,uid,size,lastModifiedTime,ctime",
                        LinkOption.NOFOLLOW_LINKS);
                state.put(folder.relativize(path).toString(), String.format("%o %s %s %s %s",
                        read.get("mode"), read.get("uid"), read.get("size"), read.get("lastModifiedTime"),
                        read.get("ctime")));
            }
        }
        return state;
    }

    /** The uid that the file system gives this process's files. */
    static int uid(Path folder) throws IOException {
        Path made = Files.createTempFile(folder, "uid", "");
        try {
            return (Integer) Files.getAttribute(made, "unix:uid");
        } finally {
            Files.delete(made);
        }
    }

    /** Whether this test runs as root, which alone may give a file to another user. */
    static boolean root(Path folder) throws IOException {
        return uid(folder) == 0;
    }

    /**
     * The words that run a command as another user than this test's. As root: nobody (65534),
     * who keeps the right to read and search every folder (CAP_DAC_READ_SEARCH), so that it
     * reaches the JDK and the jar in a tree that only root may enter, as a clone in a fresh
     * mktemp -d is, and may write only where others may. Otherwise: root of a user namespace of
     * its own, uid 0 to itself, whose files are this user's on disk.
     */
    static List<String> otherUser(Path folder) throws Exception {
        if (root(folder)) {
            return Arrays.asList("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search");
        }
        List<String> namespace = Arrays.asList("unshare", "--map-root-user");
        List<String> probe = new ArrayList<>(namespace);
        probe.add("true");
        Run run = ChildJvm.launch(folder, probe);
        assertEquals(0, run.exitCode(), "this test runs a JVM as another user: as root, or in a"
                + " user namespace of its own, which this machine refuses: " + run.stderr());
        return namespace;
    }

    /** The uid that the user of the command's words sees as a path's owner. */
    static int ownerAsSeenBy(List<String> user, Path path) throws Exception {
        List<String> stat = new ArrayList<>(user);
        stat.addAll(Arrays.asList("stat", "-c", "%u", path.toString()));
        Run run = ChildJvm.launch(path.getParent(), stat);
        assertEquals(0, run.exitCode(), run.stderr());
        return Integer.parseInt(run.stdout().trim());
    }

    static String permissions(Path path) throws IOException {
        return PosixFilePermissions.toString(
                Files.getPosixFilePermissions(path, LinkOption.NOFOLLOW_LINKS));
    }
}
