# What the JVM tests of every library share: JUnit 5, and an arm64 JVM under emulation
# for the tests of the shipped arm64 code.
find_file(JUNIT_CONSOLE junit-platform-console-standalone.jar PATHS /usr/share/java NO_DEFAULT_PATH)
if(NOT JUNIT_CONSOLE)
  message(FATAL_ERROR "JUnit 5 is missing: apt-get install junit5")
endif()

find_program(QEMU_AARCH64 qemu-aarch64-static)
if(NOT QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64-static is missing: apt-get install qemu-user-static")
endif()
find_program(JAVA_AARCH64 java PATHS /usr/lib/jvm/java-17-openjdk-arm64/bin
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT JAVA_AARCH64)
  message(FATAL_ERROR "The arm64 JDK is missing: dpkg --add-architecture arm64 && "
                      "apt-get install openjdk-17-jdk-headless:arm64")
endif()
# There is no binfmt_misc here: the arm64 JVM starts through qemu, and starts its child
# JVMs by fork and exec of this same script, since its spawn helper is an arm64 program.
set(JAVA_UNDER_QEMU "${CMAKE_BINARY_DIR}/java-aarch64")
file(WRITE "${JAVA_UNDER_QEMU}"
     "#!/bin/sh\nexec '${QEMU_AARCH64}' -L / '${JAVA_AARCH64}' -Djdk.lang.Process.launchMechanism=FORK \"$@\"\n")
file(CHMOD "${JAVA_UNDER_QEMU}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The arm64 test libraries, from the linux-aarch64 build.
set(AARCH64_TESTS "${CROSS_BUILDS}/linux-aarch64")

# The x86_64 JDKs newer than the build's under /usr/lib/jvm, such as a Temurin the machine
# image carries (Debian 12 packages only 17): the JVM tests of the loader, the jar and the
# voskar library run on each of them too. NEWER_JDKS holds their homes, NEWER_JDK_NAMES the
# matching test suffixes ("jdk25").
set(NEWER_JDKS)
set(NEWER_JDK_NAMES)
# The same JDK is often there under several names: each is taken once, by its real path, and
# only one JDK of each version.
file(GLOB _jdk_releases /usr/lib/jvm/*/release)
set(_real_releases)
foreach(_release IN LISTS _jdk_releases)
  file(REAL_PATH "${_release}" _release)
  list(APPEND _real_releases "${_release}")
endforeach()
list(REMOVE_DUPLICATES _real_releases)
list(SORT _real_releases)
foreach(_release IN LISTS _real_releases)
  file(STRINGS "${_release}" _facts REGEX "^(JAVA_VERSION|OS_ARCH)=")
  if(NOT _facts MATCHES "JAVA_VERSION=\"([0-9]+)" )
    continue()
  endif()
  set(_feature "${CMAKE_MATCH_1}")
  cmake_path(GET _release PARENT_PATH _home)
  if(_feature GREATER 17 AND _facts MATCHES "OS_ARCH=\"(x86_64|amd64)\"" AND EXISTS "${_home}/bin/java"
     AND NOT "jdk${_feature}" IN_LIST NEWER_JDK_NAMES)
    list(APPEND NEWER_JDKS "${_home}")
    list(APPEND NEWER_JDK_NAMES "jdk${_feature}")
  endif()
endforeach()
if(NEWER_JDKS)
  message(STATUS "The JVM tests also run on ${NEWER_JDKS}")
else()
  message(STATUS "The JVM tests run on JDK 17 only: /usr/lib/jvm has no newer x86_64 JDK")
endif()

# JDK 24 and later warn about native code loaded without native access granted: the tests
# grant it to their class path, as an application would.
set(NATIVE_ACCESS --enable-native-access=ALL-UNNAMED)

# add_java_classes(<target> <folder> COMMENT <text> SOURCES <file.java>... [OPTIONS <javac option>...]
#                  [DEPENDS <file or target>...])
# Compiles the sources afresh into <folder> whenever one changes, as the target <target>.
function(add_java_classes target folder)
  cmake_parse_arguments(ARG "" "COMMENT" "SOURCES;OPTIONS;DEPENDS" ${ARGN})
  set(files)
  set(targets)
  foreach(dependency IN LISTS ARG_DEPENDS)
    if(TARGET ${dependency})
      list(APPEND targets ${dependency})
    else()
      list(APPEND files ${dependency})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT "${folder}.stamp"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${folder}"
    COMMAND "${JAVAC_EXECUTABLE}" -Xlint:all -Werror -d "${folder}" ${ARG_OPTIONS} ${ARG_SOURCES}
    COMMAND "${CMAKE_COMMAND}" -E touch "${folder}.stamp"
    DEPENDS ${ARG_SOURCES} ${files}
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${folder}.stamp")
  if(targets)
    add_dependencies(${target} ${targets})
  endif()
endfunction()
