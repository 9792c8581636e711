# How a DLL is linked, read after CMake's own rules for the platform. The DLL has no
# entry point, so nothing of ours runs when Windows loads it; it may load at any
# address, its data is not executable, and it carries no symbols.
set(CMAKE_CXX_CREATE_SHARED_LIBRARY
    "${PE_LLD} -m ${PE_EMULATION} --shared --Xlink=-noentry -s --dynamicbase --nxcompat <LINK_FLAGS> -o <TARGET> <OBJECTS> <LINK_LIBRARIES>")
# A DLL links only the import libraries it names; the compiler driver adds its own
# to a test program.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "")
