// How Windows code of this process's machine calls and is called, for the code that stands in
// for Windows on Linux (the fake) and the code that maps Windows DLLs (the loader) alike.
//
// PE_WINAPI marks a function that Windows code calls as an API of kernel32 or user32, and
// PE_CDECL one it calls as a function of the C runtime:
// - x86: __stdcall (the callee removes its arguments) and cdecl. Windows keeps the stack
//   aligned to 4 bytes only, Linux code expects 16: our functions realign it.
// - x64: both are the Microsoft x64 convention (rcx, rdx, r8, r9 and 32 bytes of shadow
//   space; rsi, rdi and xmm6 to xmm15 are the callee's to keep), not System V's.
// - ARM64: both are AAPCS64, as on Linux, for what crosses here: fixed integer and pointer
//   arguments in x0 to x7, variadic ones too, the result in x0. Windows keeps x18 for
//   itself, so its code never reads what Linux code leaves there.
#ifndef WINDOWS_ABI_H
#define WINDOWS_ABI_H

#include <cstdarg>

#if defined(__i386__)
#define PE_WINAPI __attribute__((stdcall, force_align_arg_pointer))
#define PE_CDECL __attribute__((cdecl, force_align_arg_pointer))
#define PE_VA_LIST va_list
#define PE_VA_START va_start
#define PE_VA_END va_end
#elif defined(__x86_64__)
#define PE_WINAPI __attribute__((ms_abi))
#define PE_CDECL __attribute__((ms_abi))
#define PE_VA_LIST __builtin_ms_va_list
#define PE_VA_START __builtin_ms_va_start
#define PE_VA_END __builtin_ms_va_end
#elif defined(__aarch64__)
#define PE_WINAPI
#define PE_CDECL
#define PE_VA_LIST va_list
#define PE_VA_START va_start
#define PE_VA_END va_end
#else
#error "Windows code is called as on x86, x64 and ARM64 only"
#endif

#endif
