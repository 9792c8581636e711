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
