# What the JVM tests of every library share: JUnit 5, and the JVMs of other architectures
# under emulation for the tests of the shipped arm64 and 32-bit code.
find_file(JUNIT_PACKAGED junit-platform-console-standalone.jar PATHS /usr/share/java NO_DEFAULT_PATH)
if(NOT JUNIT_PACKAGED)
  message(FATAL_ERROR "JUnit 5 is missing: apt-get install junit5")
endif()
# Its copy that starts on Java 8 as on every later JDK (tools/junit-console), made again when the
# package changes.
set(JUNIT_CONSOLE "${CMAKE_BINARY_DIR}/junit-platform-console-standalone.jar")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${JUNIT_PACKAGED}")
execute_process(COMMAND "${PROJECT_SOURCE_DIR}/tools/junit-console" "${JUNIT_PACKAGED}" "${JUNIT_CONSOLE}"
                RESULT_VARIABLE _junit_copied)
if(NOT _junit_copied EQUAL 0)
  message(FATAL_ERROR "tools/junit-console could not copy ${JUNIT_PACKAGED}")
endif()

# add_java_under_qemu(<java var> <run var> <name> <qemu> <qemu package> <JDK home> <how to get it>
#                     [<JVM option>...])
# A JVM of another Linux architecture, under user-mode emulation: <java var> names a script that
# starts it, <run var> (where not "") the command that starts any other program of that architecture. There is no binfmt_misc, and a kernel may run no 32-bit program itself: the JVM
# starts through qemu, and starts its child JVMs by fork and exec of this same script, since
# its spawn helper is a program of its own architecture.
function(add_java_under_qemu var run_var name qemu_name qemu_package jdk how_to_get)
  string(REPLACE ";" " " options "${ARGN}")
  find_program(qemu_${name} ${qemu_name})
  if(NOT qemu_${name})
    message(FATAL_ERROR "${qemu_name} is missing: apt-get install ${qemu_package}")
  endif()
  find_program(java_${name} java PATHS "${jdk}/bin" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT java_${name})
    message(FATAL_ERROR "The ${name} JVM is missing from ${jdk}: ${how_to_get}")
  endif()
  set(script "${CMAKE_BINARY_DIR}/java-${name}")
  file(WRITE "${script}" "#!/bin/sh\nexec '${qemu_${name}}' -L / '${java_${name}}' ${options} "
                         "-Djdk.lang.Process.launchMechanism=FORK \"$@\"\n")
  file(CHMOD "${script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
             GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${var} "${script}" PARENT_SCOPE)
  if(run_var)
    set(${run_var} "${qemu_${name}}" -L / PARENT_SCOPE)
  endif()
endfunction()
# Both run with the serial collector: their JVMs live for seconds, and the default collector's
# threads cost a quarter more CPU. Under qemu 7.2 the JIT's own compiling costs more than it
# saves (the arm64 Mac image's tests take half the CPU time interpreted, -Xint); qemu 10 runs
# compiled code far faster, and the client compiler alone halves their time there.
include("${CMAKE_CURRENT_LIST_DIR}/debian-release.cmake")
if(DEBIAN_QEMU VERSION_LESS 10)
  set(AARCH64_JIT -Xint)
else()
  set(AARCH64_JIT -XX:TieredStopAtLevel=1)
endif()
add_java_under_qemu(JAVA_UNDER_QEMU AARCH64_RUN aarch64 qemu-aarch64-static qemu-user-static
                    /usr/lib/jvm/java-${DEBIAN_JDK}-openjdk-arm64
                    "dpkg --add-architecture arm64 && apt-get install openjdk-${DEBIAN_JDK}-jdk-headless:arm64"
                    ${AARCH64_JIT} -XX:+UseSerialGC)
# The i386 JVM runs interpreted on every qemu: under qemu 7.2 it fails at random (a guarantee
# in RelocIterator, on the wrong thread) once compiled code takes a signal, as its safepoint
# polls and null checks do; the interpreter takes none.
add_java_under_qemu(JAVA_X86_UNDER_QEMU X86_RUN x86 qemu-i386-static qemu-user-static
                    /usr/lib/jvm/java-${DEBIAN_JDK}-openjdk-i386
                    "dpkg --add-architecture i386 && apt-get install openjdk-${DEBIAN_JDK}-jre-headless:i386"
                    -Xint -XX:+UseSerialGC)

# The arm64 test libraries, from the linux-aarch64 build.
set(AARCH64_TESTS "${CROSS_BUILDS}/linux-aarch64")

# Where the bytes of each Windows DLL run: in the test tree that builds the DLL loader for its
# machine (PE_TESTS_<target>), through PE_RUN_<target> for its programs and PE_JAVA_<target>
# for its JVM. The 32-bit and the arm64 DLL run under emulation, which needs nothing of the
# kernel; the x64 one in the host JVM.
set(PE_TARGETS win32-x86 win32-x86-64 win32-aarch64)
set(PE_TESTS_win32-x86 "${CROSS_BUILDS}/linux-x86")
set(PE_RUN_win32-x86 ${X86_RUN})
set(PE_JAVA_win32-x86 "${JAVA_X86_UNDER_QEMU}")
set(PE_TESTS_win32-x86-64 "${CMAKE_BINARY_DIR}")
set(PE_RUN_win32-x86-64)
set(PE_JAVA_win32-x86-64 "${JAVA_EXECUTABLE}")
set(PE_TESTS_win32-aarch64 "${AARCH64_TESTS}")
set(PE_RUN_win32-aarch64 ${AARCH64_RUN})
set(PE_JAVA_win32-aarch64 "${JAVA_UNDER_QEMU}")
# A DLL of another machine, which each target's loader must refuse.
set(PE_FOREIGN_win32-x86 win32-x86-64)
set(PE_FOREIGN_win32-x86-64 win32-aarch64)
set(PE_FOREIGN_win32-aarch64 win32-x86)

# The x86_64 JDKs newer than the build's under /usr/lib/jvm, such as a Temurin the machine
# image carries (Debian 12 packages only 17, Debian 13 21 and 25): the JVM tests of the loader, the jar and the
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
  if(_feature GREATER DEBIAN_JDK AND _facts MATCHES "OS_ARCH=\"(x86_64|amd64)\"" AND EXISTS "${_home}/bin/java"
     AND NOT "jdk${_feature}" IN_LIST NEWER_JDK_NAMES)
    list(APPEND NEWER_JDKS "${_home}")
    list(APPEND NEWER_JDK_NAMES "jdk${_feature}")
  endif()
endforeach()
if(NEWER_JDKS)
  message(STATUS "The JVM tests also run on ${NEWER_JDKS}")
else()
  message(STATUS "The JVM tests run on JDK ${DEBIAN_JDK} only: /usr/lib/jvm has no newer x86_64 JDK")
endif()

# The older JDKs that tools/older-jdks unpacks into the build (tools/deps test runs it): Java 8,
# the oldest the jar is for and the oldest JVM that loads the 32-bit DLL, and Java 11. The JVM
# tests of the loader, the jar and the voskar library run on each, as on the newer ones; the home
# of each is also JDK_HOME_jdk<N>.
set(OLDER_JDKS)
set(OLDER_JDK_NAMES)
foreach(_feature 8 11)
  set(_home "${CROSS_BUILDS}/older-jdks/jdk${_feature}-amd64/home")
  if(NOT EXISTS "${_home}/bin/java")
    message(FATAL_ERROR "Java ${_feature} is missing from ${CROSS_BUILDS}/older-jdks: "
                        "run tools/older-jdks ${CROSS_BUILDS}/older-jdks (tools/deps test does)")
  endif()
  list(APPEND OLDER_JDKS "${_home}")
  list(APPEND OLDER_JDK_NAMES "jdk${_feature}")
  set(JDK_HOME_jdk${_feature} "${_home}")
endforeach()
# The i386 Java 8 under emulation, interpreted as the i386 JVM above is. Java 8 also makes its
# threads take signals at safepoints, through a page it protects (its memory serialize page);
# under qemu 7.2 a 32-bit thread then loses some of its state at random (checked JNI sees a
# thread that is not Java's, or a changed FPU control word, in a quarter of loaded runs), while
# memory barriers instead (-XX:+UseMembar) take no signal, and no run failed.
add_java_under_qemu(JAVA_X86_JDK8_UNDER_QEMU "" x86-jdk8 qemu-i386-static
                    qemu-user-static "${CROSS_BUILDS}/older-jdks/jdk8-i386/home"
                    "run tools/older-jdks ${CROSS_BUILDS}/older-jdks" -Xint -XX:+UseSerialGC
                    -XX:+UseMembar)

# Every JDK beside the build's that the JVM tests run on, older and newer: OTHER_JDKS holds their
# homes, OTHER_JDK_NAMES the test suffixes.
set(OTHER_JDKS ${OLDER_JDKS} ${NEWER_JDKS})
set(OTHER_JDK_NAMES ${OLDER_JDK_NAMES} ${NEWER_JDK_NAMES})

# What each JDK is, and what a test JVM of it starts with, in one place: JDK_OPTIONS_<name> for
# BUILD_JDK_NAME, each of OTHER_JDK_NAMES and the JVMs under emulation (x86-jdk8 and
# emulated: the build's version). JDK 24 and later warn about native code loaded without native
# access granted: a test JVM grants it to its class path, as an application would, from JDK 16
# on, which knows the option; the tests read the JDK's feature version, the grant for their
# child JVMs, and the home of the JDK's own jlink (none for a JRE) from the properties.
set(NATIVE_ACCESS --enable-native-access=ALL-UNNAMED)
function(jdk_options name feature home)
  set(grant)
  if(feature GREATER_EQUAL 16)
    set(grant ${NATIVE_ACCESS})
  endif()
  set(jlink)
  if(home AND EXISTS "${home}/bin/jlink")
    set(jlink "${home}")
  endif()
  # Java 8's server VM maps its class-data archive only where asked; a -XX: option, which child
  # JVMs take too. Later ones map it unless told not to.
  set(sharing)
  if(feature EQUAL 8)
    set(sharing -XX:+UseSharedSpaces)
  endif()
  set(JDK_OPTIONS_${name} ${grant} ${sharing} "-Dkelvra.test.jdk.feature=${feature}"
      "-Dkelvra.test.jdk.grant=${grant}" "-Dkelvra.test.jdk.jlink=${jlink}" PARENT_SCOPE)
endfunction()
set(BUILD_JDK_NAME jdk${DEBIAN_JDK})
jdk_options(${BUILD_JDK_NAME} ${DEBIAN_JDK} "${DEBIAN_JDK_HOME}")
foreach(_home _name IN ZIP_LISTS OTHER_JDKS OTHER_JDK_NAMES)
  string(REGEX REPLACE "^jdk" "" _feature "${_name}")
  jdk_options(${_name} ${_feature} "${_home}")
endforeach()
jdk_options(x86-jdk8 8 "")
jdk_options(emulated ${DEBIAN_JDK} "")
# What every tree of JVM tests compiles in: the one helper for child JVMs, and the test JVM's JDK
# as the table above gives it; and JUNIT_MAIN, the main class that runs a tree's JUnit tests,
# followed by --select-class CLASS or --scan-classpath FOLDER.
file(GLOB JVM_TEST_JAVA CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/../jvm-tests/java/com/kelvra/testing/*.java")
set(JUNIT_MAIN com.kelvra.testing.JUnitMain)
# The test classes that run on every JDK are Java 8 class files; JDK 21's javac notes that
# release 8 is obsolete, which is no fault of the sources.
set(JAVA8_CLASSES --release 8 -Xlint:-options)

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
    COMMAND "${JAVAC_EXECUTABLE}" ${JAVAC_JVM_OPTIONS} -Xlint:all -Werror -d "${folder}" ${ARG_OPTIONS} ${ARG_SOURCES}
    COMMAND "${CMAKE_COMMAND}" -E touch "${folder}.stamp"
    DEPENDS ${ARG_SOURCES} ${files}
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${folder}.stamp")
  if(targets)
    add_dependencies(${target} ${targets})
  endif()
endfunction()
