# What every mingw-w64 build of pixaron.dll shares. The including toolchain file
# sets DIST_DIR, CMAKE_SYSTEM_PROCESSOR and MINGW_TRIPLE.
set(DELIVERABLE pixaron)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(JNI_MD_DIR "${CMAKE_CURRENT_LIST_DIR}/../platform/windows-jni")
cmake_path(NORMAL_PATH JNI_MD_DIR)
# A user's Windows has no mingw runtime DLLs: link gcc's and C++'s statically.
# The DLL may load at any address, and its data is not executable. It carries no
# symbols or debug sections, and its PE timestamps are SOURCE_DATE_EPOCH.
set(CMAKE_SHARED_LINKER_FLAGS_INIT
    "-static-libgcc -static-libstdc++ -s -Wl,--dynamicbase,--nxcompat ${MINGW_LINKER_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# printf is the Windows C runtime's own, as in a native build.
set(TARGET_COMPILE_OPTIONS -D__USE_MINGW_ANSI_STDIO=0)
