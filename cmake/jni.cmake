# Finds the JDK that builds and tests the libraries, and generates JNI headers
# from the Java declarations so every native entry is checked against Java.

include("${CMAKE_CURRENT_LIST_DIR}/debian-release.cmake")
find_program(JAVAC_EXECUTABLE javac PATHS "${DEBIAN_JDK_HOME}/bin" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT JAVAC_EXECUTABLE)
  message(FATAL_ERROR "No javac in ${DEBIAN_JDK_HOME}/bin: apt-get install openjdk-${DEBIAN_JDK}-jdk-headless")
endif()
file(REAL_PATH "${JAVAC_EXECUTABLE}" _javac)
cmake_path(GET _javac PARENT_PATH _jdk_bin)
cmake_path(GET _jdk_bin PARENT_PATH JDK_HOME)
set(JNI_INCLUDE_DIR "${JDK_HOME}/include")
set(JAVA_EXECUTABLE "${JDK_HOME}/bin/java")
if(NOT EXISTS "${JNI_INCLUDE_DIR}/jni.h")
  message(FATAL_ERROR "No jni.h under ${JNI_INCLUDE_DIR}: install openjdk-${DEBIAN_JDK}-jdk-headless")
endif()
# javac's JVM lives for a second or two: the client compiler alone and the serial collector
# cost it less CPU than the defaults' background threads do.
set(JAVAC_JVM_OPTIONS -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC)
# Cross toolchains bring their own jni_md.h; a native build uses the JDK's.
if(NOT JNI_MD_DIR)
  string(TOLOWER "${CMAKE_HOST_SYSTEM_NAME}" _jdk_platform)
  set(JNI_MD_DIR "${JNI_INCLUDE_DIR}/${_jdk_platform}")
endif()

# The loader that every library's Java classes use, compiled along with them.
set(NATIVE_LOADER_JAVA_ROOT "${CMAKE_CURRENT_LIST_DIR}/../native-loader/java")
cmake_path(NORMAL_PATH NATIVE_LOADER_JAVA_ROOT)
file(GLOB NATIVE_LOADER_JAVA CONFIGURE_DEPENDS "${NATIVE_LOADER_JAVA_ROOT}/com/kelvra/natives/*.java")

# JNI_HEADERS: a folder of the headers that `javac -h` made from the libraries' Java sources
# already, as `make dist` does once for every tree it builds. Unset, each tree makes its own.
set(JNI_HEADERS "" CACHE PATH "Headers that javac -h made from the libraries' Java sources")

# add_jni_headers(<target> JAVA_ROOT <dir> SOURCES <file.java>...)
# Compiles the sources with `javac -h`, or takes their headers from JNI_HEADERS, and puts the
# headers on the target's include path, and its users'; `jni.h` comes from the JDK, `jni_md.h`
# from JNI_MD_DIR. Classes the sources use from the native loader are compiled too, for no header.
function(add_jni_headers target)
  cmake_parse_arguments(ARG "" "JAVA_ROOT" "SOURCES" ${ARGN})
  set(header_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-jni")
  if(JNI_HEADERS)
    set(header_dir "${JNI_HEADERS}")
  endif()
  set(headers)
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${ARG_JAVA_ROOT}" OUTPUT_VARIABLE relative)
    cmake_path(REMOVE_EXTENSION relative)
    string(REPLACE "/" "_" header "${relative}")
    list(APPEND headers "${header_dir}/${header}.h")
  endforeach()
  if(JNI_HEADERS)
    foreach(header IN LISTS headers)
      if(NOT EXISTS "${header}")
        message(FATAL_ERROR "JNI_HEADERS has no ${header}, which ${target} includes")
      endif()
    endforeach()
  else()
    add_custom_command(
      OUTPUT ${headers}
      COMMAND "${JAVAC_EXECUTABLE}" ${JAVAC_JVM_OPTIONS} -h "${header_dir}" -d "${header_dir}/classes"
              -sourcepath "${NATIVE_LOADER_JAVA_ROOT}" ${ARG_SOURCES}
      DEPENDS ${ARG_SOURCES} ${NATIVE_LOADER_JAVA}
      COMMENT "Generating JNI headers for ${target}"
      VERBATIM)
  endif()
  target_sources(${target} PRIVATE ${headers})
  target_include_directories(${target} PUBLIC "${header_dir}")
  target_include_directories(${target} SYSTEM PUBLIC "${JNI_MD_DIR}" "${JNI_INCLUDE_DIR}")
endfunction()
