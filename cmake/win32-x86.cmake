# pixaron.dll for 32-bit Windows.
set(DIST_DIR win32-x86)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(WINDOWS_ARCH i686)
set(PE_EMULATION i386pe)
set(DLLTOOL_MACHINE i386)
# The C runtime of the test host that Wine runs.
set(MINGW_RUNTIME_PACKAGE g++-mingw-w64-i686)
include("${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake")
