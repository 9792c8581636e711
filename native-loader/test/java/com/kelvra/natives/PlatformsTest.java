package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The platform key under which the jar keeps each library, from the JVM's os.name and os.arch. */
class PlatformsTest {
    @ParameterizedTest
    @CsvSource({
        "Windows 10, x86, win32-x86",
        "Windows 11, amd64, win32-x86-64",
        "Windows 11, aarch64, win32-aarch64",
        "Mac OS X, x86_64, darwin-x86-64",
        "Mac OS X, aarch64, darwin-aarch64",
        "Linux, amd64, linux-x86-64",
        "Linux, i386, linux-x86",
        "Linux, arm64, linux-aarch64",
        "FreeBSD, amd64, freebsd-x86-64",
        "SunOS, sparcv9, sunos-sparcv9",
        "Some Other OS, riscv64, someotheros-riscv64",
    })
    void namesThePlatform(String osName, String osArch, String key) {
        assertEquals(key, Platforms.key(osName, osArch));
    }
}
