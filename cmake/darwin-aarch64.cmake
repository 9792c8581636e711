# libvoskar.jnilib for Apple Silicon: arm64 macOS, which begins with macOS 11.
# ld64.lld signs arm64 output ad hoc, as that system loads no unsigned code.
set(DIST_DIR darwin-aarch64)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)
include("${CMAKE_CURRENT_LIST_DIR}/darwin-cross.cmake")
