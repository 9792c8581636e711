# pixaron.dll for 64-bit Windows, whose one calling convention needs no "@16" name.
set(DIST_DIR win32-x86-64)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MINGW_TRIPLE x86_64-w64-mingw32)
set(MINGW_LINKER_FLAGS "-Wl,--high-entropy-va")
include("${CMAKE_CURRENT_LIST_DIR}/mingw-cross.cmake")
