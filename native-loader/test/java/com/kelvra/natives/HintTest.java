package com.kelvra.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.File;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * What a failed load tells the user to do: on Linux and macOS by the loaders' own words, which
 * are English and fixed (here as they print them); on Windows, whose words are the user's
 * language, by the platform.
 */
class HintTest {
    private static final String ARM64 = System.getProperty("kelvra.test.library.aarch64");

    @ParameterizedTest(name = "{0}: {1}")
    @CsvSource(delimiter = '|', value = {
        "linux-x86-64 | cannot open shared object file: No such file or directory (Possible cause: can't load AARCH64 .so on a AMD 64 platform) | arm64 | The file is for aarch64, and this JVM runs on amd64: use a library built for linux-x86-64, or a JVM of the file's architecture",
        "linux-x86-64 | wrong ELF class: ELFCLASS32 (Possible cause: can't load IA 32 .so on a AMD 64 platform) | arm64 | The file is for aarch64, and this JVM runs on amd64: use a library built for linux-x86-64, or a JVM of the file's architecture",
        "linux-x86-64 | libmissing.so.1: cannot open shared object file: No such file or directory | host | It needs libmissing.so.1, which the system does not find: install it, or put it where the system looks for libraries",
        "linux-x86-64 | failed to map segment from shared object | host | The file system may not allow running code there (mounted noexec?). Name a folder where this user may write and run code with -Dkelvra.native.dir=<folder>; a library on java.library.path is tried first, and is never extracted",
        "linux-x86-64 | invalid ELF header | host | Name a folder where this user may write and run code with -Dkelvra.native.dir=<folder>; a library on java.library.path is tried first, and is never extracted",
        "darwin-x86-64 | dlopen(/a/libvoskar.dylib, 0x0001): tried: '/a/libvoskar.dylib' (mach-o file, but is an incompatible architecture (have 'arm64', need 'x86_64')) | arm64 | The file is for aarch64, and this JVM runs on amd64: use a library built for darwin-x86-64, or a JVM of the file's architecture",
        "darwin-aarch64 | dlopen(/a/libvoskar.dylib, 0x0001): tried: '/a/libvoskar.dylib' (mach-o file, but is an incompatible architecture (have 'x86_64', need 'arm64e' or 'arm64')) | mac | The file is for x86-64, and this JVM runs on amd64: use a library built for darwin-aarch64, or a JVM of the file's architecture",
        "darwin-aarch64 | dlopen(/a/libvoskar.dylib, 0x0001): Library not loaded: @rpath/libfoo.dylib  Referenced from: <5A2E> /a/libvoskar.dylib | host | It needs @rpath/libfoo.dylib, which the system does not find: install it, or put it where the system looks for libraries",
        "darwin-aarch64 | dlopen(/a/libvoskar.dylib, 0x0001): tried: '/a/libvoskar.dylib' (code signature in <5A2E> '/a/libvoskar.dylib' not valid for use in process: mapping process and mapped file (non-platform) have different Team IDs) | host | A hardened-runtime application loads only libraries signed by its own team (library validation), unless it is entitled otherwise: sign the library as the README's \"Inside a signed Mac application\" describes, or ship it signed on java.library.path",
        "win32-x86-64 | %1 is not a valid Win32 application | arm64 | A code-integrity policy (Windows Defender Application Control, AppLocker) or antivirus may block unsigned DLLs: sign the DLL and ship it on java.library.path, where nothing is written at run time, as the README's \"Inside a signed Windows application\" describes",
    })
    void theHintFitsTheSystemsWords(String platform, String words, String file, String hint) {
        File refused = file.equals("arm64") ? new File(ARM64)
                : file.equals("mac") ? LoaderJvm.RELEASE_JAR.resolveSibling("darwin-x86-64/libvoskar.jnilib").toFile()
                : LoaderJvm.LIBRARY.toFile();
        assertEquals(hint, Failures.loadHint(platform, words, refused));
    }
}
