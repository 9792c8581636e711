# pixaron.dll for 64-bit Windows on x64.
set(DIST_DIR win32-x86-64)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(WINDOWS_ARCH x86_64)
set(PE_EMULATION i386pep)
set(DLLTOOL_MACHINE i386:x86-64)
# Compatible with CET shadow stacks: every return goes back where its call came from.
set(PE_MACHINE_HARDENING --Xlink=-cetcompat)
# The C runtime of the test host that Wine runs.
set(MINGW_RUNTIME_PACKAGE g++-mingw-w64-x86-64)
include("${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake")
