# The 32-bit x86 Linux libraries that run the shipped 32-bit Windows DLL in an i386 JVM under
# user-mode emulation: the fake Windows, the DLL loader and the test natives.
set(DELIVERABLE image-tests)
set(IMAGE_TESTS windows)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
find_program(X86_CXX i686-linux-gnu-g++)
if(NOT X86_CXX)
  message(FATAL_ERROR "The i386 cross compiler is missing: apt-get install g++-i686-linux-gnu")
endif()
set(CMAKE_CXX_COMPILER "${X86_CXX}")
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
