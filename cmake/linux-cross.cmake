# What the test trees for another Linux architecture share: the libraries that run a shipped
# image in a JVM of that architecture under user-mode emulation, built by Debian's cross g++.
# The including toolchain file sets IMAGE_TESTS (the systems whose images it runs),
# CMAKE_SYSTEM_PROCESSOR, LINUX_TRIPLE and LINUX_CXX_PACKAGE.
set(DELIVERABLE image-tests)

set(CMAKE_SYSTEM_NAME Linux)
find_program(LINUX_CROSS_CXX ${LINUX_TRIPLE}-g++)
if(NOT LINUX_CROSS_CXX)
  message(FATAL_ERROR "The ${CMAKE_SYSTEM_PROCESSOR} cross compiler is missing: apt-get install ${LINUX_CXX_PACKAGE}")
endif()
set(CMAKE_CXX_COMPILER "${LINUX_CROSS_CXX}")
set(CMAKE_FIND_ROOT_PATH /usr/${LINUX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
