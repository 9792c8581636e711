# What every build of pixaron.dll shares: clang compiles against the mingw-w64 headers,
# and ld.lld links against import libraries made from our own lists of the functions
# we import (platform/windows-sdk), with no C runtime start-up, libgcc or libstdc++.
# The including toolchain file sets DIST_DIR, CMAKE_SYSTEM_PROCESSOR, WINDOWS_ARCH (the
# triple's first part), PE_EMULATION and DLLTOOL_MACHINE, PE_MACHINE_HARDENING where its
# machine asks for a mitigation of its own, and MINGW_RUNTIME_PACKAGE where Debian has
# mingw-w64's C runtime for the architecture, which the Wine test host needs.
set(DELIVERABLE pixaron)

set(CMAKE_SYSTEM_NAME Windows)
set(WINDOWS_TRIPLE ${WINDOWS_ARCH}-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/debian-release.cmake")
set(CMAKE_CXX_COMPILER clang++-${DEBIAN_LLVM})
set(CMAKE_CXX_COMPILER_TARGET ${WINDOWS_TRIPLE})
set(CMAKE_ASM_COMPILER clang-${DEBIAN_LLVM})
set(CMAKE_ASM_COMPILER_TARGET ${WINDOWS_TRIPLE})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(WINDOWS_SDK "${CMAKE_CURRENT_LIST_DIR}/../platform/windows-sdk")
cmake_path(NORMAL_PATH WINDOWS_SDK)
set(JNI_MD_DIR "${WINDOWS_SDK}/jni")
set(MINGW_HEADERS /usr/share/mingw-w64/include)
if(NOT EXISTS "${MINGW_HEADERS}/windows.h")
  message(FATAL_ERROR "The mingw-w64 headers are missing: apt-get install mingw-w64-common")
endif()
# printf is the Windows C runtime's own, as in a native build.
set(TARGET_COMPILE_OPTIONS -nostdlibinc "-isystem${MINGW_HEADERS}" -D__USE_MINGW_ANSI_STDIO=0)

find_program(PE_LLD NAMES ld.lld-${DEBIAN_LLVM} REQUIRED)
find_program(LLVM_DLLTOOL NAMES llvm-dlltool-${DEBIAN_LLVM} REQUIRED)
# The DLL is linked by ld.lld itself (cmake/windows-dll-link.cmake): the compiler driver
# would add a C runtime's entry point.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/windows-dll-link.cmake")
