# The versions of this Debian release's tools, from tools/debian-release: DEBIAN_RELEASE,
# DEBIAN_LLVM, DEBIAN_JDK and DEBIAN_JDK_HOME, DEBIAN_QEMU.
include_guard(GLOBAL)
execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../tools/debian-release"
                OUTPUT_VARIABLE _release ERROR_VARIABLE _release_error RESULT_VARIABLE _release_status)
if(NOT _release_status EQUAL 0)
  message(FATAL_ERROR "${_release_error}")
endif()
string(REGEX MATCHALL "[A-Z_]+=[^\n]*" _release_lines "${_release}")
foreach(_line IN LISTS _release_lines)
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ "${_line}")
  set(DEBIAN_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
foreach(_key RELEASE LLVM JDK JDK_HOME QEMU)
  if(NOT DEFINED DEBIAN_${_key})
    message(FATAL_ERROR "tools/debian-release printed no ${_key}: ${_release}")
  endif()
endforeach()
