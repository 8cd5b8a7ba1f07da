# libFuzzer builds (-DDOVIRA_BUILD_FUZZ=ON, clang only, never in CI or scripts/test.sh).
#
# With the switch on, the whole build is compiled with -fsanitize=fuzzer-no-link and ASan/UBSan,
# so the libraries a harness links (base's inflate and zip code included) give coverage feedback
# and trap on memory and undefined-behaviour faults, not only the harness file itself.
#
#   dovira_add_fuzzer(mdx_fuzz SOURCES fuzz_mdx.cpp LIBS dv_mdx
#                     SEEDS ${DOVIRA_FUZZ_TOOL_SEEDS}/dictfmt_fuzz_seeds/mdx SEEDS_FROM dictfmt_fuzz_seeds)
#       -> the harness mdx_fuzz (in its component's build folder); building it copies every
#          SEEDS folder (source or generated, made by the SEEDS_FROM targets) into
#          <build>/fuzz-seeds/mdx_fuzz/. The target "fuzzers" builds every harness and its seeds.
#   dovira_fuzz_seed_tool(dictfmt_fuzz_seeds SOURCES fuzz_seeds.cpp LIBS dv_dictfmt_testing)
#       -> a program that writes seeds into the folder it is given; the build runs it as
#          `dictfmt_fuzz_seeds ${DOVIRA_FUZZ_TOOL_SEEDS}/dictfmt_fuzz_seeds` whenever it changes.
#          Name that folder (or its parts) in SEEDS and the tool in SEEDS_FROM.
#
# Running one: <build>/src/dictfmt/mdx/mdx_fuzz CORPUS_DIR <build>/fuzz-seeds/mdx_fuzz
# (new inputs go to the first folder; keep it outside fuzz-seeds/, which builds overwrite).

set(DOVIRA_FUZZ_SEED_ROOT ${PROJECT_BINARY_DIR}/fuzz-seeds)
set(DOVIRA_FUZZ_TOOL_SEEDS ${PROJECT_BINARY_DIR}/fuzz-seed-tools)

if(DOVIRA_BUILD_FUZZ)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link,address,undefined>"
                      "$<$<COMPILE_LANGUAGE:C,CXX>:-fno-omit-frame-pointer;-fno-sanitize-recover=undefined>")
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

function(dovira_add_fuzzer name)
  if(NOT DOVIRA_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;SEEDS;SEEDS_FROM" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${DOVIRA_SRC_ROOT} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)

  set(out ${DOVIRA_FUZZ_SEED_ROOT}/${name})
  set(copies "")
  foreach(dir IN LISTS ARG_SEEDS)
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_directory ${dir} ${out})
  endforeach()
  add_custom_target(${name}-seeds
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    ${copies}
    COMMENT "Seeds of ${name} in ${out}"
    VERBATIM)
  foreach(tool IN LISTS ARG_SEEDS_FROM)
    add_dependencies(${name}-seeds ${tool}_run)
  endforeach()
  add_dependencies(${name} ${name}-seeds)
  add_dependencies(fuzzers ${name})
endfunction()

function(dovira_fuzz_seed_tool tool)
  if(NOT DOVIRA_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${tool} ${ARG_SOURCES})
  target_include_directories(${tool} PRIVATE ${DOVIRA_SRC_ROOT} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${tool} PRIVATE ${ARG_LIBS})
  set(dir ${DOVIRA_FUZZ_TOOL_SEEDS}/${tool})
  add_custom_command(OUTPUT ${dir}.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND $<TARGET_FILE:${tool}> ${dir}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}.stamp
    DEPENDS ${tool}
    COMMENT "Writing the seeds of ${tool}"
    VERBATIM)
  add_custom_target(${tool}_run DEPENDS ${dir}.stamp)
endfunction()
