# add_voskar_probe(<target> [ENTRIES <source>] LIBRARY <target>)
# The test natives of com.kelvra.voskar.Probe (OUTPUT_NAME voskarprobe), linked to LIBRARY,
# the library under test. voskarEntries() comes from ENTRIES, or else from LIBRARY.
set(VOSKAR_PROBE_DIR "${CMAKE_CURRENT_LIST_DIR}")

# The names of jni.h's function-table slots, in order, for the counting env's messages.
set(JNI_FUNCTION_NAMES "${CMAKE_BINARY_DIR}/generated/jni_function_names.h")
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
file(CONFIGURE OUTPUT "${JNI_FUNCTION_NAMES}"
     CONTENT "// Generated from ${JNI_INCLUDE_DIR}/jni.h.\nconstexpr const char *kJniFunctionNames[] = {\n${jni_slots}\n};\n")

function(add_voskar_probe target)
  cmake_parse_arguments(ARG "" "ENTRIES;LIBRARY" "" ${ARGN})
  add_library(${target} SHARED "${VOSKAR_PROBE_DIR}/native/voskar_probe.cpp"
              "${VOSKAR_PROBE_DIR}/native/counting_env.cpp" ${ARG_ENTRIES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME voskarprobe)
  cmake_path(GET JNI_FUNCTION_NAMES PARENT_PATH generated)
  target_include_directories(${target} PRIVATE "${generated}" "${VOSKAR_PROBE_DIR}/native")
  add_jni_headers(${target} JAVA_ROOT "${VOSKAR_PROBE_DIR}/java"
                  SOURCES "${VOSKAR_PROBE_DIR}/java/com/kelvra/voskar/Probe.java")
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARY} macos-fake)
endfunction()
