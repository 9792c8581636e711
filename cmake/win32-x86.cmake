# pixaron.dll for 32-bit Windows.
set(DIST_DIR win32-x86)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(MINGW_TRIPLE i686-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-cross.cmake")
