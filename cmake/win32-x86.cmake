# pixaron.dll for 32-bit Windows.
set(DIST_DIR win32-x86)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(WINDOWS_ARCH i686)
set(PE_EMULATION i386pe)
set(DLLTOOL_MACHINE i386)
# No exception handlers, so none to register: NO_SEH in place of a SafeSEH table.
set(PE_MACHINE_HARDENING --no-seh)
# The C runtime of the test host that Wine runs.
set(MINGW_RUNTIME_PACKAGE g++-mingw-w64-i686)
include("${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake")
