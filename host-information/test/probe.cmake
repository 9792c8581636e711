# add_voskar_probe(<target> [ENTRIES <source>] LIBRARY <target>)
# The test natives of com.kelvra.voskar.Probe (OUTPUT_NAME voskarprobe), linked to LIBRARY,
# the library under test. voskarEntries() comes from ENTRIES, or else from LIBRARY.
include_guard(GLOBAL)

# The names of jni.h's function-table slots, in order, for the counting env's messages.
set(jni_function_names "${CMAKE_BINARY_DIR}/generated/jni_function_names.h")
file(READ "${JNI_INCLUDE_DIR}/jni.h" jni_h)
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${JNI_INCLUDE_DIR}/jni.h")
string(FIND "${jni_h}" "struct JNINativeInterface_ {" table_start)
string(SUBSTRING "${jni_h}" ${table_start} -1 jni_table)
string(FIND "${jni_table}" "\n};" table_end)
string(SUBSTRING "${jni_table}" 0 ${table_end} jni_table)
string(REGEX MATCHALL "reserved[0-9]+|JNICALL \\*[A-Za-z0-9_]+\\)" jni_slots "${jni_table}")
list(TRANSFORM jni_slots REPLACE "^(JNICALL \\*)?([A-Za-z0-9_]+)\\)?$" "    \"\\2\",")
list(JOIN jni_slots "\n" jni_slots)
file(CONFIGURE OUTPUT "${jni_function_names}"
     CONTENT "// Generated from ${JNI_INCLUDE_DIR}/jni.h.\nconstexpr const char *kJniFunctionNames[] = {\n${jni_slots}\n};\n")

function(add_voskar_probe target)
  cmake_parse_arguments(ARG "" "ENTRIES;LIBRARY" "" ${ARGN})
  set(probe_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  add_library(${target} SHARED "${probe_dir}/native/voskar_probe.cpp"
              "${probe_dir}/native/counting_env.cpp" ${ARG_ENTRIES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME voskarprobe)
  target_include_directories(${target} PRIVATE "${CMAKE_BINARY_DIR}/generated" "${probe_dir}/native")
  add_jni_headers(${target} JAVA_ROOT "${probe_dir}/java"
                  SOURCES "${probe_dir}/java/com/kelvra/voskar/Probe.java")
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARY} macos-fake)
endfunction()
