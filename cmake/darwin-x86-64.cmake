# libvoskar.jnilib for x86_64 macOS.
set(DIST_DIR darwin-x86-64)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 10.12)
# macOS 10.12's dyld reads binds only as LC_DYLD_INFO's opcodes, which lld writes for it.
set(DARWIN_LINKER_FLAGS "")
include("${CMAKE_CURRENT_LIST_DIR}/darwin-cross.cmake")
