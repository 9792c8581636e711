# The arm64 Linux libraries that run the shipped arm64 Mac and Windows images in an arm64
# JVM under user-mode emulation: the fake platforms, the image loaders and the test natives.
set(IMAGE_TESTS macos windows)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LINUX_TRIPLE aarch64-linux-gnu)
set(LINUX_CXX_PACKAGE g++-aarch64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
