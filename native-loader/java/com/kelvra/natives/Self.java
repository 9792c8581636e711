package com.kelvra.natives;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.UserPrincipal;
import java.util.Objects;

/**
 * Whom this process runs as, as the file system names the owners of files, where Linux's
 * /proc/self/status does not say it ({@link CacheFolder} reads that): the JDK's own account of
 * the process's user (jdk.security.auth), without writing anything; only where that does not
 * answer either, the owner of a file made to ask. Never {@code user.name}, which any -D sets,
 * and which a JVM under a user with no name (as in containers) has as "?". On the owner view's
 * branch, a folder that this process has just made says it too.
 */
final class Self {
    private static final String PROC_SELF = "/proc/self";
    private static final String UNIX_SYSTEM = "com.sun.security.auth.module.UnixSystem";
    private static final String NT_SYSTEM = "com.sun.security.auth.module.NTSystem";
    /** The owner view's: the owner of a folder or file this process made, once known. */
    private static volatile UserPrincipal made;
    /** The JDK's account of the process's user, once asked for. */
    private static Object account;

    private Self() {}

    /** Notes the owner of a folder that this process has just made: whom it runs as. */
    static void made(UserPrincipal owner) {
        if (made == null) {
            made = owner;
        }
    }

    /**
     * The process's uid, for POSIX owners, asked afresh. A file is made to ask, in the folder or
     * else in java.io.tmpdir, only where the JDK does not say.
     */
    static int uid(Path folder) throws IOException {
        Object asked = account("getUid");
        if (asked == null) {
            asked = probe(folder, "unix:uid");
        }
        return ((Number) asked).intValue();
    }

    /**
     * Whether the owner, as the owner view gives it, is this process's user: its account, where
     * the system names it, or else the owner of a file made to ask. The file is made where the
     * names differ, as they do for an elevated administrator on Windows, whose new files belong
     * to the Administrators group.
     */
    static boolean owns(UserPrincipal owner, Path folder) throws IOException {
        if (made == null) {
            if (isAccount(owner)) {
                return true;
            }
            made((UserPrincipal) probe(folder, "owner:owner"));
        }
        return Objects.equals(owner, made);
    }

    /** The name of this process's user, for a message, as the system names it. */
    static String name(Path folder) {
        if (made != null) {
            return made.getName();
        }
        Object named = account("getUsername");
        if (named == null) {
            named = account("getName");
        }
        if (named == null) {
            Object owner = ofProcSelf("owner:owner");
            named = owner == null ? null : ((UserPrincipal) owner).getName();
        }
        if (named != null) {
            return named.toString();
        }
        try {
            return ((UserPrincipal) probe(folder, "owner:owner")).getName();
        } catch (IOException e) {
            return "this process's user";
        }
    }

    /**
     * Whether the owner is the account that the system names for this process. On Linux, where
     * only the tests take the owner view, the owner of /proc/self stands for it.
     */
    private static boolean isAccount(UserPrincipal owner) {
        Object linux = ofProcSelf("owner:owner");
        if (linux != null) {
            return Objects.equals(owner, linux);
        }
        // Windows: the owner view names an owner DOMAIN\name, or by its SID where it has no name.
        Object name = account("getName");
        Object domain = account("getDomain");
        Object sid = account("getUserSID");
        String owned = owner.getName();
        return name != null && domain != null && owned.equalsIgnoreCase(domain + "\\" + name)
                || sid != null && owned.equals(sid);
    }

    /** An attribute of /proc/self, or null where the system has no such folder. */
    private static Object ofProcSelf(String attribute) {
        if (!new File(PROC_SELF).isDirectory()) {
            return null;
        }
        try {
            return Files.getAttribute(Paths.get(PROC_SELF), attribute);
        } catch (IOException e) {
            return null;
        }
    }

    /**
     * What the JDK's account of the process's user says, by the method's name: UnixSystem's on
     * POSIX systems, NTSystem's on Windows; null where the runtime has neither, as an image that
     * jlink made without jdk.security.auth. Looked up through the system class loader, which
     * sees the JDK's modules whatever class loader defined this class.
     */
    private static Object account(String method) {
        try {
            if (account == null) {
                String type = File.separatorChar == '\\' ? NT_SYSTEM : UNIX_SYSTEM;
                account = Class.forName(type, true, ClassLoader.getSystemClassLoader())
                        .getConstructor().newInstance();
            }
            return account.getClass().getMethod(method).invoke(account);
        } catch (ReflectiveOperationException e) {
            return null;
        } catch (LinkageError e) {
            return null;
        }
    }

    /**
     * An attribute of a file made to ask, in the folder or else in java.io.tmpdir. The file is
     * removed once asked; where it cannot be, that is the failure.
     */
    private static Object probe(Path folder, String attribute) throws IOException {
        IOException inFolder;
        try {
            return askFileMadeIn(folder.toFile(), attribute);
        } catch (IOException e) {
            inFolder = e;
        }
        try {
            return askFileMadeIn(new File(System.getProperty("java.io.tmpdir", ".")), attribute);
        } catch (IOException e) {
            inFolder.addSuppressed(e);
            throw new IOException("cannot tell whom this process runs as: the system does not"
                    + " say, and it can make no file in " + folder + ", nor in java.io.tmpdir",
                    inFolder);
        }
    }

    private static Object askFileMadeIn(File folder, String attribute) throws IOException {
        File probe = new File(folder, ".owner." + Long.toHexString(System.nanoTime())
                + Integer.toHexString(System.identityHashCode(folder)));
        if (!probe.createNewFile()) {
            throw new IOException(probe + " exists");
        }
        try {
            return Files.getAttribute(probe.toPath(), attribute, LinkOption.NOFOLLOW_LINKS);
        } finally {
            Files.delete(probe.toPath());
        }
    }
}
