# pixaron.dll for 32-bit Windows, built with mingw-w64.
set(DELIVERABLE pixaron)
set(DIST_DIR win32-x86)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(JNI_MD_DIR "${CMAKE_CURRENT_LIST_DIR}/../platform/windows-jni")
cmake_path(NORMAL_PATH JNI_MD_DIR)
# A user's Windows has no mingw runtime DLLs: link gcc's and C++'s statically.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# printf is the Windows C runtime's own, as in a native build.
set(TARGET_COMPILE_OPTIONS -D__USE_MINGW_ANSI_STDIO=0)
