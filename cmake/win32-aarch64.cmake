# pixaron.dll for Windows on ARM, which loads only relocatable code.
set(DIST_DIR win32-aarch64)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(WINDOWS_ARCH aarch64)
set(PE_EMULATION arm64pe)
set(DLLTOOL_MACHINE arm64)
include("${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake")
