/*
 * Builds the tables that tie the DLL's imported names to functions of this process, and finds the
 * DLL's entry. printf and memset get wrappers in the Windows C convention, while the system
 * functions are looked up in fake_windows by DLL and name.
 */
#include "pixaron_bindings.h"
#include "pe_machine.h"

#include <fake_windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kKernel32[] = "KERNEL32.dll";
constexpr char kUser32[] = "USER32.dll";
constexpr char kCRuntime[] = "msvcrt.dll";

// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own signature, as Windows code calls it.
PE_CDECL int windowsPrintf(const char *format, ...) {
    PE_VA_LIST args;
    PE_VA_START(args, format);
    const int written = pe_machine::printFormatted(format, args);
    PE_VA_END(args);
    return written;
}

// The wrapper is needed because the C library's memset follows Linux's convention, which on x64
// expects its arguments in other registers.
PE_CDECL void *windowsMemset(void *to, int value, std::size_t size) {
    return std::memset(to, value, size);
}

} // namespace

std::vector<PeBinding> pixaronImports() {
    std::vector<PeBinding> all{
        {kCRuntime, "printf", reinterpret_cast<const void *>(&windowsPrintf)},
        {kCRuntime, "memset", reinterpret_cast<const void *>(&windowsMemset)},
    };
    for (const char *function : {"LoadLibraryA", "GetProcAddress", "FreeLibrary"}) {
        all.push_back({kKernel32, function, fake_windows::function(kKernel32, function)});
    }
    all.push_back({kUser32, "ChangeDisplaySettingsA",
                   fake_windows::function(kUser32, "ChangeDisplaySettingsA")});
    return all;
}

std::vector<PeBinding> pixaronHandedOut() {
    return {
        {kUser32, "EnumDisplaySettingsA", fake_windows::function(kUser32, "EnumDisplaySettingsA")}};
}

pe_machine::Entry4 pixaronEntry(const PeImage &image) {
    void *plain = image.exported(kPixaronEntry);
    // On x64 and ARM64 the suffix is null, so only the plain name is looked up. The null test must
    // come first, as the suffix is appended to a string.
    if (pe_machine::kStdcallSuffix != nullptr &&
        image.exported(std::string(kPixaronEntry) + pe_machine::kStdcallSuffix) != plain) {
        std::fprintf(stderr, "PE image: %s and %s%s are different functions\n", kPixaronEntry,
                     kPixaronEntry, pe_machine::kStdcallSuffix);
        std::abort();
    }
    return reinterpret_cast<pe_machine::Entry4>(plain);
}
