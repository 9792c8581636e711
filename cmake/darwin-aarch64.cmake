# libvoskar.jnilib for Apple Silicon: arm64 macOS, which begins with macOS 11.
# ld64.lld signs arm64 output ad hoc, as that system loads no unsigned code. Chained fixups,
# which macOS 11's dyld reads, bind every import at load and leave __DATA_CONST read-only
# after it: there is no lazy binding, and no data of ours stays writable.
set(DIST_DIR darwin-aarch64)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)
set(DARWIN_LINKER_FLAGS -Wl,-fixup_chains)
include("${CMAKE_CURRENT_LIST_DIR}/darwin-cross.cmake")
