# The arm64 Linux libraries that run the shipped arm64 Mac and Windows images in an arm64
# JVM under user-mode emulation: the fake platforms, the image loaders and the test natives.
set(DELIVERABLE image-tests)
set(IMAGE_TESTS macos windows)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
find_program(AARCH64_CXX aarch64-linux-gnu-g++)
if(NOT AARCH64_CXX)
  message(FATAL_ERROR "The arm64 cross compiler is missing: apt-get install g++-aarch64-linux-gnu")
endif()
set(CMAKE_CXX_COMPILER "${AARCH64_CXX}")
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
