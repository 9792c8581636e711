# The 32-bit x86 Linux libraries that run the shipped 32-bit Windows DLL in an i386 JVM under
# user-mode emulation: the fake Windows, the DLL loader and the test natives.
set(IMAGE_TESTS windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LINUX_TRIPLE i686-linux-gnu)
set(LINUX_CXX_PACKAGE g++-i686-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
