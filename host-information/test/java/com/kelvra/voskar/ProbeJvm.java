package com.kelvra.voskar;

import com.kelvra.testing.ChildJvm;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * Runs ProbeMain in a fresh JVM under -Xcheck:jni, to read exactly what the natives print. The
 * child starts as the parent did: with the command in kelvra.test.java when that is set (a JVM
 * under emulation), with the parent's library path and Mac image, its native access and its -XX
 * options.
 */
final class ProbeJvm {
    private static final String[] FORWARDED = {
        "java.library.path", "kelvra.voskar.image", "kelvra.test.java",
    };
    /**
     * Java 8's launcher, under checked JNI, warns of its own unchecked call once for each argument
     * of main, before main runs (fixed in Java 9).
     */
    private static final String LAUNCHER_WARNING = "WARNING in native method: JNI call made without"
            + " checking exceptions when required to from CallStaticObjectMethod\n";

    private ProbeJvm() {}

    /** Standard output as its bytes, one character a byte, without Java 8's launcher warnings. */
    static ChildJvm.Run run(String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("kelvra.test.java", ChildJvm.JAVA));
        command.add("-Xcheck:jni");
        for (String property : FORWARDED) {
            String value = System.getProperty(property);
            if (value != null) {
                command.add("-D" + property + "=" + value);
            }
        }
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(ProbeMain.class.getName());
        command.addAll(Arrays.asList(args));
        ChildJvm.Run run = ChildJvm.launch(Paths.get("").toAbsolutePath(), ChildJvm.java(
                command.toArray(new String[0])));
        String launchers = ChildJvm.FEATURE == 8
                ? String.join("", Collections.nCopies(args.length, LAUNCHER_WARNING)) : "";
        String printed = run.stdoutBytes();
        if (launchers.isEmpty() || !printed.startsWith(launchers)) {
            return run;
        }
        return new ChildJvm.Run(run.exitCode(),
                printed.substring(launchers.length()).getBytes(StandardCharsets.ISO_8859_1), run.stderr());
    }
}
