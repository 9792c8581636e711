# cmake -DTRIPLE=<mingw triple> -DPACKAGE=<Debian package> -DOUTPUT=<file> -P mingw-runtime.cmake
# Writes the linker options that find mingw-w64's libgcc for TRIPLE, which clang does not
# find by itself; rewrites OUTPUT only when they change. Fails naming PACKAGE without it.
cmake_minimum_required(VERSION 3.25)
find_program(MINGW_GCC ${TRIPLE}-gcc NO_CACHE)
if(NOT MINGW_GCC)
  message(FATAL_ERROR "The Windows test host needs mingw-w64's C runtime: apt-get install ${PACKAGE}")
endif()
execute_process(COMMAND "${MINGW_GCC}" -print-libgcc-file-name
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
cmake_path(GET libgcc PARENT_PATH libgcc_dir)
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "\"-L${libgcc_dir}\"\n")
