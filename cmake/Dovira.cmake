# Helpers shared by every component's CMakeLists.txt.
#
#   dovira_library(store SOURCES db.cpp ... DEPS dv_base SQLite::SQLite3)
#       -> static library target dv_store; sources are found under src/, so headers are
#          included as "store/db.h".
#   dovira_test(store_test SOURCES db_test.cpp ... DEPS dv_store)
#       -> GoogleTest executable run by CTest (one CTest entry per executable).
#   dovira_add_fuzzer(...), dovira_fuzz_seed_tool(...): libFuzzer harnesses, see DoviraFuzz.cmake.
#   dovira_embed(dv_locales NAME locales_files BASE dir FILES en.json)
#       -> links the files into the target; the generated header "embed/<NAME>.h" declares
#          `std::span<const dovira::EmbeddedFile> dovira::embed::<NAME>()`, paths relative to BASE.

set(DOVIRA_SRC_ROOT ${CMAKE_CURRENT_LIST_DIR}/../src)
get_filename_component(DOVIRA_SRC_ROOT ${DOVIRA_SRC_ROOT} ABSOLUTE)

function(dovira_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(dv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dv_${name} PUBLIC ${DOVIRA_SRC_ROOT} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(dv_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(dovira_test name)
  if(NOT DOVIRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${DOVIRA_SRC_ROOT} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The code under test comes optimised from its libraries; the test units themselves need no
  # optimisation, which nearly halves their compile time on a small machine.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set(timeout 600)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
                       ENVIRONMENT "DOVIRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};DOVIRA_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

function(dovira_embed target)
  cmake_parse_arguments(ARG "" "NAME;BASE" "FILES" ${ARGN})
  set(gen ${PROJECT_BINARY_DIR}/generated/embed)
  file(MAKE_DIRECTORY ${gen})
  set(asm "\t.section .rodata\n")
  set(decl "")
  set(table "")
  set(deps "")
  set(i 0)
  foreach(f IN LISTS ARG_FILES)
    if(IS_ABSOLUTE ${f})
      set(abs ${f})
    else()
      set(abs ${ARG_BASE}/${f})
    endif()
    file(RELATIVE_PATH rel ${ARG_BASE} ${abs})
    set(sym dv_embed_${ARG_NAME}_${i})
    string(APPEND asm "\t.global ${sym}\n\t.global ${sym}_end\n\t.balign 16\n${sym}:\n\t.incbin \"${abs}\"\n${sym}_end:\n\t.byte 0\n")
    string(APPEND decl "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
    string(APPEND table "      {\"${rel}\", std::string_view(${sym}, static_cast<size_t>(${sym}_end - ${sym}))},\n")
    list(APPEND deps ${abs})
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n")
  file(CONFIGURE OUTPUT ${gen}/${ARG_NAME}.S CONTENT "${asm}" @ONLY)
  file(CONFIGURE OUTPUT ${gen}/${ARG_NAME}.h CONTENT
"#pragma once\n#include <span>\n#include \"base/embed.h\"\nnamespace dovira::embed {\nstd::span<const EmbeddedFile> ${ARG_NAME}();\n}\n" @ONLY)
  file(CONFIGURE OUTPUT ${gen}/${ARG_NAME}.cpp CONTENT
"#include \"embed/${ARG_NAME}.h\"\n${decl}namespace dovira::embed {\nstd::span<const EmbeddedFile> ${ARG_NAME}() {\n  static const EmbeddedFile files[] = {\n${table}  };\n  return files;\n}\n}  // namespace dovira::embed\n" @ONLY)
  set_source_files_properties(${gen}/${ARG_NAME}.S PROPERTIES OBJECT_DEPENDS "${deps}")
  target_sources(${target} PRIVATE ${gen}/${ARG_NAME}.S ${gen}/${ARG_NAME}.cpp)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/DoviraFuzz.cmake)
