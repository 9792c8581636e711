# The Linux host build of the tests: the same clang as every cross build, so that one LLVM
# compiles and lints the whole tree on every Debian release.
include("${CMAKE_CURRENT_LIST_DIR}/debian-release.cmake")
set(CMAKE_CXX_COMPILER clang++-${DEBIAN_LLVM})
