# What every cross build of libvoskar.jnilib shares: clang and ld64.lld against the
# declaration layer and link stubs in platform/macos-sdk. The including toolchain
# file sets DIST_DIR, CMAKE_SYSTEM_PROCESSOR (the Mach-O architecture name),
# CMAKE_OSX_DEPLOYMENT_TARGET and DARWIN_LINKER_FLAGS, the linker flags of its own.
set(DELIVERABLE libvoskar)

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_OSX_ARCHITECTURES ${CMAKE_SYSTEM_PROCESSOR})
set(CMAKE_OSX_SYSROOT "")
include("${CMAKE_CURRENT_LIST_DIR}/debian-release.cmake")
set(CMAKE_CXX_COMPILER clang++-${DEBIAN_LLVM})
set(CMAKE_CXX_COMPILER_TARGET ${CMAKE_SYSTEM_PROCESSOR}-apple-macos${CMAKE_OSX_DEPLOYMENT_TARGET})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(MACOS_SDK "${CMAKE_CURRENT_LIST_DIR}/../platform/macos-sdk")
cmake_path(NORMAL_PATH MACOS_SDK)
set(JNI_MD_DIR "${MACOS_SDK}/jni")
set(MACOS_SYSTEM_LIBRARIES
    "${MACOS_SDK}/tbd/IOKit.tbd" "${MACOS_SDK}/tbd/CoreFoundation.tbd" "${MACOS_SDK}/tbd/libSystem.tbd")

# lld 19: the first of Debian's to write chained fixups and read-only __DATA_CONST.
find_program(LD64_LLD NAMES ld64.lld-${DEBIAN_LLVM} REQUIRED)
find_program(CMAKE_STRIP NAMES llvm-strip-${DEBIAN_LLVM} REQUIRED)
# This machine's C headers describe Linux: only the compiler's own and ours are seen.
# A Mac unwinds through our code by its frame pointers, as crash reports, debuggers and
# profilers do where a function has no unwind info: lld writes at least a page of it, which
# would take a page of its own, and no exception passes through our code.
set(TARGET_COMPILE_OPTIONS -nostdlibinc "-isystem${MACOS_SDK}/libc" "-isystem${MACOS_SDK}/include"
    -fno-omit-frame-pointer -fno-asynchronous-unwind-tables)
# No C++ runtime: the library links only the system libraries it names. A modern
# linker version makes clang pass -platform_version, which ld64.lld requires.
set(CMAKE_SHARED_LINKER_FLAGS_INIT
    "-fuse-ld=lld --ld-path=${LD64_LLD} -mlinker-version=711 -nostdlib ${DARWIN_LINKER_FLAGS}")
# The header keeps the linker's own room, not CMake's room for longer install names, which
# would take a page.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/darwin-dylib-link.cmake")
