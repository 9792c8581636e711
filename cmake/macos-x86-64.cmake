# libvoskar.jnilib built on a Mac, with its own SDK and the JDK's darwin headers.
set(DELIVERABLE libvoskar)
set(DIST_DIR darwin-x86-64)

set(CMAKE_OSX_ARCHITECTURES x86_64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 10.12)
set(MACOS_SYSTEM_LIBRARIES "-framework IOKit" "-framework CoreFoundation")
# No C++ runtime: the library links only the system libraries it names.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-nostdlib++")
