# How a dylib is linked, read after CMake's own rules for the platform: without
# -headerpad_max_install_names, as our install name never changes.
set(CMAKE_SHARED_LIBRARY_CREATE_CXX_FLAGS "-dynamiclib")
