# Build helpers shared by every component.

# Default time bound of one test process, in seconds.
set(ZQ_TEST_TIMEOUT 180)

# Common environment of every test: where the installation tree and the
# source tree are, so no test depends on one machine's paths.
set(ZQ_TEST_ENV
  "ZQ_GAME_DIR=${ZQ_GAME_DIR}"
  "ZQ_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "ZQ_BINARY_DIR=${CMAKE_BINARY_DIR}"
  "ALSA_CONFIG_PATH=${CMAKE_SOURCE_DIR}/cmake/alsa-null.conf")

# The test programs' own sources are compiled without optimisation: they are mostly GoogleTest's
# macros, whose optimisation takes most of a build's time, while the code they test keeps its
# flags.
set(ZQ_TEST_COMPILE_OPTIONS -O0)

# zq_gtest_pch(TARGET): GoogleTest's headers, parsed once per build and shared by every test
# program; the sharing program is built with the same flags as the tests, so the compiler takes it.
function(zq_gtest_pch target)
  if(NOT TARGET zq_gtest_pch)
    add_executable(zq_gtest_pch EXCLUDE_FROM_ALL "${CMAKE_SOURCE_DIR}/cmake/gtest_pch.cpp")
    target_link_libraries(zq_gtest_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_options(zq_gtest_pch PRIVATE ${ZQ_TEST_COMPILE_OPTIONS})
    target_precompile_headers(zq_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM zq_gtest_pch)
endfunction()

# Cost given to the tests of a program that takes a minute or more, so a parallel CTest run
# starts them first instead of ending with them (a fresh build has no timings of its own yet).
set(ZQ_SLOW_TEST_COST 100)

# zq_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [SERIAL] [SLOW])
# A GoogleTest executable whose cases CTest runs one by one.
function(zq_add_gtest name)
  cmake_parse_arguments(A "SERIAL;SLOW" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT ${ZQ_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${ZQ_TEST_COMPILE_OPTIONS})
  zq_gtest_pch(${name})
  if(A_DEPENDS)
    # Programs and libraries the test runs or loads from the installation tree.
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  # gtest_discover_tests flattens a list-valued ENVIRONMENT property, so the
  # environment comes from running each test (and its discovery) under env.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;${ZQ_TEST_ENV}")
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZQ_TSAN_TESTS ${name})
  endif()
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(A_SLOW)
    list(APPEND props COST ${ZQ_SLOW_TEST_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# zq_add_fuzzer(NAME SOURCES ... [LIBS ...] CORPUS dir)
# With ZQ_FUZZ a libFuzzer program fuzz_NAME; otherwise a replayer that
# feeds every file of the corpus through the same entry point, run by CTest.
function(zq_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  get_filename_component(corpus "${A_CORPUS}" ABSOLUTE)
  if(ZQ_FUZZ)
    add_executable(fuzz_${name} ${A_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz_bin")
    file(WRITE "${CMAKE_BINARY_DIR}/fuzz-corpora/${name}" "${corpus}\n")
  else()
    add_executable(fuzz_${name}_replay ${A_SOURCES} "${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.cpp")
    target_link_libraries(fuzz_${name}_replay PRIVATE ${A_LIBS})
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name}_replay "${corpus}")
    # In a sanitizer build an undefined-behaviour report fails the replay, as it stops a fuzz run.
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT ${ZQ_TEST_TIMEOUT} LABELS fuzz
      ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endif()
endfunction()

# zq_game_output(TARGET FILE name [DIR subdir])
# Puts a built program or shared library into the installation tree under the
# exact file name the system uses for it ("launcher.exe", "mendrel.dll"...).
function(zq_game_output target)
  cmake_parse_arguments(A "" "FILE;DIR" "" ${ARGN})
  set(dir "${ZQ_GAME_DIR}")
  if(A_DIR)
    set(dir "${ZQ_GAME_DIR}/${A_DIR}")
  endif()
  get_filename_component(stem "${A_FILE}" NAME_WE)
  get_filename_component(ext "${A_FILE}" LAST_EXT)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${stem}" SUFFIX "${ext}"
    RUNTIME_OUTPUT_DIRECTORY "${dir}"
    LIBRARY_OUTPUT_DIRECTORY "${dir}")
endfunction()

# zq_game_copy(TARGET DIR subdir): a copy of the built file in a subfolder of
# the installation tree as well (the launcher's p_dlls/ sources).
function(zq_game_copy target)
  cmake_parse_arguments(A "" "DIR" "" ${ARGN})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ZQ_GAME_DIR}/${A_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${ZQ_GAME_DIR}/${A_DIR}/"
    VERBATIM)
endfunction()

# zq_add_gtest_dir(DIR [LIBS ...] [LABELS ...] [TIMEOUT s] [TSAN stem ...] [SLOW stem ...])
# One GoogleTest executable per DIR/*_test.cpp, named after the file. The files
# named (without .cpp) after TSAN also carry the label tsan, so the thread
# sanitizer run (scripts/test --tsan) takes them; those after SLOW start first.
function(zq_add_gtest_dir dir)
  cmake_parse_arguments(A "" "TIMEOUT;PREFIX" "LIBS;LABELS;DEPENDS;TSAN;SLOW" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(t IN LISTS tests)
    get_filename_component(stem "${t}" NAME_WE)
    set(extra)
    if(A_TIMEOUT)
      list(APPEND extra TIMEOUT ${A_TIMEOUT})
    endif()
    set(labels ${A_LABELS})
    if(stem IN_LIST A_TSAN)
      list(APPEND labels tsan)
    endif()
    if(labels)
      list(APPEND extra LABELS ${labels})
    endif()
    if(A_DEPENDS)
      list(APPEND extra DEPENDS ${A_DEPENDS})
    endif()
    if(stem IN_LIST A_SLOW)
      list(APPEND extra SLOW)
    endif()
    zq_add_gtest(${A_PREFIX}${stem} SOURCES "${t}" LIBS ${A_LIBS} ${extra})
  endforeach()
endfunction()

# zq_add_fuzz_dir(DIR PREFIX p [LIBS ...])
# One fuzz target per DIR/fuzz_<name>.cpp, named <p><name>, with its corpus in
# DIR/corpus/<name>/.
function(zq_add_fuzz_dir dir)
  cmake_parse_arguments(A "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS "${dir}/fuzz_*.cpp")
  foreach(f IN LISTS fuzzers)
    get_filename_component(stem "${f}" NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" name "${stem}")
    zq_add_fuzzer(${A_PREFIX}${name} SOURCES "${f}" LIBS ${A_LIBS} CORPUS "${dir}/corpus/${name}")
  endforeach()
endfunction()

# zq_include_roots(TARGET): the include roots every component uses, so headers
# are named by their folder: "libzqbase/...", "libzqnet/packet/...",
# "libzqmessages/...", "platform/<family>/...".
function(zq_include_roots target)
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope}
    "${CMAKE_SOURCE_DIR}/runtime/src" "${CMAKE_SOURCE_DIR}/runtime/include"
    "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/game/src" "${CMAKE_SOURCE_DIR}")
endfunction()

# zq_bench(TARGET): a benchmark program, run by hand (build/<preset>/bench/<x>/bench_<x>). It finds
# bench/common from the source root; CTest only checks that its --help says what it measures and
# that an unknown option is refused before anything runs.
function(zq_bench target)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  add_test(NAME bench_cli.${target}
    COMMAND "${CMAKE_SOURCE_DIR}/bench/common/check-cli" "$<TARGET_FILE:${target}>")
  set_tests_properties(bench_cli.${target} PROPERTIES TIMEOUT 60 LABELS bench_cli)
endfunction()

# zq_bench_paired(TARGET ROUNDS ARGS...): CTest runs the benchmark briefly (ROUNDS paired rounds,
# with ARGS) and checks that it prints each round's ratio and the median of the paired rounds last.
function(zq_bench_paired target rounds)
  add_test(NAME bench_paired.${target}
    COMMAND "${CMAKE_SOURCE_DIR}/bench/common/check-paired" ${rounds} "$<TARGET_FILE:${target}>" --rounds ${rounds} ${ARGN})
  set_tests_properties(bench_paired.${target} PROPERTIES TIMEOUT 900 LABELS bench_paired COST ${ZQ_SLOW_TEST_COST})
endfunction()
