// What the test loader of Windows DLLs knows of the machine it runs on, and so of the DLLs
// it maps: their PE format, their base relocations, their load configuration and the guard
// convention. Everything else that differs between x86, x64 and ARM64 is in pe_machine.cpp,
// and in windows_abi.h: how Windows code calls and is called.
#ifndef PE_MACHINE_H
#define PE_MACHINE_H

#include <windows_abi.h>

#include <cstddef>
#include <cstdint>

namespace pe_machine {

#if defined(__i386__)
constexpr std::uint16_t kMachine = 0x014C;
constexpr const char *kMachineName = "x86";
// PE32: a 32-bit image base at 28, the data directories from 96.
constexpr std::uint16_t kOptionalMagic = 0x010B;
constexpr const char *kFormatName = "PE32";
using Word = std::uint32_t;
constexpr std::uint32_t kImageBaseAt = 28;
constexpr std::uint32_t kDirectoriesAt = 96;
constexpr std::uint16_t kRelocation = 3;
constexpr const char *kRelocationName = "HIGHLOW";
// A JNI entry is __stdcall and exported under its plain name and its decorated one, with
// the size of its arguments.
constexpr const char *kStdcallSuffix = "@16";
#else
// PE32+: a 64-bit image base at 24, the data directories from 112.
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = 0x8664;
constexpr const char *kMachineName = "x64";
#else
constexpr std::uint16_t kMachine = 0xAA64;
constexpr const char *kMachineName = "ARM64";
#endif
constexpr std::uint16_t kOptionalMagic = 0x020B;
constexpr const char *kFormatName = "PE32+";
using Word = std::uint64_t;
constexpr std::uint32_t kImageBaseAt = 24;
constexpr std::uint32_t kDirectoriesAt = 112;
constexpr std::uint16_t kRelocation = 10;
constexpr const char *kRelocationName = "DIR64";
// 64-bit Windows has one convention, and its JNI entries only their plain name.
constexpr const char *kStdcallSuffix = nullptr;
#endif
// An import lookup entry with its top bit set names an ordinal.
constexpr Word kImportByOrdinal = Word{1} << (sizeof(Word) * 8 - 1);

// The load configuration, as far as this loader reads it: where each field it acts on lies,
// and the cookie's default, which Windows replaces at load. The fields before kConfigRead and
// outside these are of no concern to the loader; those from kConfigRead on must be unused.
#if defined(__i386__)
constexpr Word kDefaultCookie = 0xBB40E64E;
constexpr Word kCookieMask = 0xFFFFFFFF;
constexpr std::uint32_t kSecurityCookieAt = 0x3C;
constexpr std::uint32_t kSafeSehTableAt = 0x40;
constexpr std::uint32_t kGuardCheckAt = 0x48;
constexpr std::uint32_t kGuardDispatchAt = 0x4C;
constexpr std::uint32_t kGuardTableAt = 0x50;
constexpr std::uint32_t kGuardCountAt = 0x54;
constexpr std::uint32_t kGuardFlagsAt = 0x58;
constexpr std::uint32_t kConfigRead = 0x68;
#else
constexpr Word kDefaultCookie = 0x00002B992DDFA232;
// A 64-bit cookie keeps its top 16 bits clear, as Windows sets it.
constexpr Word kCookieMask = 0x0000FFFFFFFFFFFF;
constexpr std::uint32_t kSecurityCookieAt = 0x58;
constexpr std::uint32_t kSafeSehTableAt = 0x60;
constexpr std::uint32_t kGuardCheckAt = 0x70;
constexpr std::uint32_t kGuardDispatchAt = 0x78;
constexpr std::uint32_t kGuardTableAt = 0x80;
constexpr std::uint32_t kGuardCountAt = 0x88;
constexpr std::uint32_t kGuardFlagsAt = 0x90;
constexpr std::uint32_t kConfigRead = 0xA0;
#endif
// The checks that the loader puts behind an image's guard pointers, in the machine's guard
// convention: the target in ECX on x86, in RCX on x64 (for the dispatch in RAX, which it then
// jumps to), in X15 on ARM64; every other register and the flags are kept. Each passes the
// target to peGuardChecked, which ends the process for a target it does not allow.
extern "C" void peGuardCheck();
#if defined(__x86_64__)
// Only x64 code calls its targets through the guard's dispatch.
extern "C" void peGuardDispatch();
#endif
extern "C" void peGuardChecked(std::uintptr_t target);

// For the loader's own tests: calls check as Windows code calls the guard's check (or, where
// inRax is set, x64's dispatch, which jumps to the target), with target where the convention
// puts it and every other register in kProbed holding a value of its own, and writes what each
// of those registers held after it into registers, in kProbed's order.
extern "C" void peGuardProbe(void (*check)(), std::uintptr_t target, std::uintptr_t *registers,
                             int inRax);
// A function that returns at once, as a target for the probe.
extern "C" void peGuardProbeTarget();
// kProbedTarget is the index of the register that holds the check's target.
#if defined(__i386__)
constexpr const char *kProbed[] = {"eax", "ecx", "edx", "ebx", "esi", "edi", "ebp"};
constexpr std::size_t kProbedTarget = 1;
#elif defined(__x86_64__)
constexpr const char *kProbed[] = {"rax", "rcx", "rdx", "rbx", "rsi", "rdi", "r8", "r9",
                                   "r10", "r11", "r12", "r13", "r14", "r15", "rbp"};
// The dispatch takes its target in RAX, at 0.
constexpr std::size_t kProbedTarget = 1;
#else
constexpr const char *kProbed[] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",
                                   "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
                                   "x17", "x18", "x19", "x20", "x21", "x22", "x23", "x24",
                                   "x25", "x26", "x27", "x28", "x29"};
constexpr std::size_t kProbedTarget = 15;
#endif
// What the probe puts into the register at index i of kProbed, but for the target's register.
constexpr std::uintptr_t probeValue(std::size_t i) {
    return 0x100 + i;
}

// Where the signal's context stopped, and, when it stopped at the machine's fast-fail
// instruction (int 0x29 on x86 and x64, brk #0xF003 on ARM64), the code that asked for; -1
// otherwise. A fast fail ends a Windows process at once, with no handler run.
struct Stop {
    std::uintptr_t pc;
    long fastFail;
};
Stop stoppedAt(const void *context);

// A JNI entry of four arguments (JNIEnv, receiver, jint, jint) as a Windows JVM declares it.
using Entry4 = void(PE_WINAPI *)(void *, void *, std::int32_t, std::int32_t);

// Calls the entry as a Windows JVM on this machine does. On x86 it also checks that the
// entry removes exactly its 16 bytes of arguments from the stack, and ends the process
// naming the entry when it does not: a JVM would go on with a corrupt stack.
void callEntry4(Entry4 entry, const char *name, void *env, void *receiver, std::int32_t first,
                std::int32_t second);

// Writes the format with the arguments of a Windows caller's printf to standard output. Only
// the conversions that Windows and Linux read alike are taken (int, char, string and pointer,
// with flags, width and precision but no length and no '*'): any other ends the process.
int printFormatted(const char *format, PE_VA_LIST &args);

} // namespace pe_machine

#endif
