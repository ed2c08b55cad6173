# Helpers every component's CMakeLists.txt uses.
#
#   kesh_component(<name> [POSTGRES] [DEPS <targets>...] [PRIVATE_DEPS <targets>...]
#                  [THREAD_TESTS <test files>...] [ONE_THREAD_TESTS <test files>...])
#     A static library kesh_<name> from every .cpp in the folder except
#     *_test.cpp, *_bench.cpp and *_main.cpp; its tests (*_test.cpp) become
#     kesh_<name>_test with CTest label <name>; its *_bench.cpp become
#     the programs kesh_<name>_<file> (kesh_benches, below). A testing/
#     folder holds the component's test support: kesh_<name>_testing (its .cpp, or headers
#     only), above the component and linked into its tests; other
#     components' tests take it with kesh_test_deps. POSTGRES: the tests
#     need the run's PostgreSQL cluster (the CTest fixture kesh_postgres,
#     started by src/sqldb; its socket folder in KESH_TEST_PGHOST).
#     THREAD_TESTS: the component's threads meet only in these test files
#     (names in the folder); the ThreadSanitizer tree builds its tests of
#     them alone. Without it, every test file (scripts/tsan-components says
#     which components that tree tests at all).
#     ONE_THREAD_TESTS: the other way round, these test files stay on one
#     thread (scripts/thread-test-files finds them) and the ThreadSanitizer
#     tree leaves them out; a test file added later is built there.
#   kesh_test_deps(<name> <targets>...)   extra libraries for the test binary.
#   kesh_test_runs(<target> <programs>...)
#     The test (or benchmark) binary <target> runs these executables of the
#     build: its link waits for them, its compiles do not. Use it instead of
#     add_dependencies, which holds every compile of the binary back until
#     the programs are linked, and so after every library they link.
#   kesh_thread_tests(<var> <component> <test files>...)
#     Under KESH_TSAN, sets <var> (a list of test sources) to these files of
#     the current folder alone, failing the configure when one is missing;
#     otherwise leaves <var> as it is. THREAD_TESTS goes through it, and the
#     program's own tests (src/kesh) call it directly.
#   kesh_fast_compile(<target> LIB|TEST)
#     The shared precompiled header for a library (or test binary) made
#     outside kesh_component; kesh_component calls it for its own targets.
#
# Every target compiles in unity batches (CMAKE_UNITY_BUILD, set in the top
# CMakeLists). Files of one target share a batch, so two files of a component
# must not define the same name in an anonymous namespace or as a static
# function: rename one.

set(KESH_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# clang warns where g++ does not; the fuzz build is not where warnings are kept out.
if(KESH_FUZZ)
  set(KESH_WARNINGS -Wall -Wno-missing-field-initializers)
endif()

# Library code goes one function and one object a section, so the link of the
# executable can drop what nothing calls and place what `kesh hook` runs side
# by side (see src/kesh/CMakeLists.txt). Test code needs neither.
set(KESH_LIB_OPTIONS -ffunction-sections -fdata-sections)

# Two donor targets compile the precompiled headers once; every library and
# every test binary reuses them. Their flags must match the consumers'.
set(KESH_PCH_COMMON
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
    <span> <string> <string_view> <thread> <unordered_map> <utility> <vector>
    <fmt/format.h>
    [["base/error.h"]] [["base/duration.h"]] [["base/time.h"]] [["base/strings.h"]]
    [["base/json_record.h"]])
set(KESH_PCH_TEST ${KESH_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h>)

# Test code is compiled without optimisation: the code under test keeps the
# libraries' -O2 (-Og under ThreadSanitizer), and most of a test binary's
# compile time went to optimising its own template-heavy cases, which nothing
# times (at -O1 the test objects took as much compile time as every library;
# unoptimised, a quarter less; under ThreadSanitizer 38% less, for a tenth
# more test time).
set(KESH_TEST_OPTIONS "")
if(KESH_TSAN OR (CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT KESH_BENCH))
  set(KESH_TEST_OPTIONS -O0)
endif()

if(KESH_PCH)
  set(pch_dir ${CMAKE_BINARY_DIR}/pch)
  file(WRITE ${pch_dir}/donor.cpp "// Compiles the shared precompiled header.\n")
  add_library(kesh_pch_lib OBJECT ${pch_dir}/donor.cpp)
  add_library(kesh_pch_test OBJECT ${pch_dir}/donor.cpp)
  foreach(t kesh_pch_lib kesh_pch_test)
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${t} PRIVATE ${KESH_WARNINGS})
    target_link_libraries(${t} PRIVATE fmt::fmt)
  endforeach()
  target_link_libraries(kesh_pch_test PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(kesh_pch_test PRIVATE ${KESH_TEST_OPTIONS})
  target_compile_options(kesh_pch_lib PRIVATE ${KESH_LIB_OPTIONS})
  target_precompile_headers(kesh_pch_lib PRIVATE ${KESH_PCH_COMMON})
  target_precompile_headers(kesh_pch_test PRIVATE ${KESH_PCH_TEST})
  if(KESH_PCH_LAUNCHER)
    set_target_properties(kesh_pch_lib kesh_pch_test PROPERTIES CXX_COMPILER_LAUNCHER "${KESH_PCH_LAUNCHER}")
  endif()
endif()

function(kesh_fast_compile target kind)
  if(kind STREQUAL "TEST")
    target_compile_options(${target} PRIVATE ${KESH_TEST_OPTIONS})
  endif()
  if(NOT KESH_PCH)
    return()
  endif()
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM kesh_pch_test)
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
  else()
    target_precompile_headers(${target} REUSE_FROM kesh_pch_lib)
  endif()
  # The header names fmt; its include folder must be visible to every user.
  target_link_libraries(${target} PRIVATE fmt::fmt)
endfunction()

# The PostgreSQL cluster of a CTest run sits in a short folder under /tmp
# (its socket path must stay under 108 bytes) named after the build tree.
string(SHA256 kesh_pg_tag "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${kesh_pg_tag}" 0 12 kesh_pg_tag)
set(KESH_TEST_PGHOST "/tmp/kpg-${kesh_pg_tag}")

function(kesh_component name)
  cmake_parse_arguments(ARG "POSTGRES" "APART_TESTS;APART_LABEL" "DEPS;PRIVATE_DEPS;THREAD_TESTS;ONE_THREAD_TESTS" ${ARGN})
  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_srcs "")
  set(test_srcs "")
  set(bench_srcs "")
  set(testing_srcs "")
  # A subfolder with its own CMakeLists.txt is a component of its own.
  file(GLOB_RECURSE nested RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  set(nested_dirs "")
  foreach(n ${nested})
    get_filename_component(nd ${n} DIRECTORY)
    list(APPEND nested_dirs ${nd})
  endforeach()
  foreach(f ${all_srcs})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
    set(own TRUE)
    foreach(nd ${nested_dirs})
      string(FIND "${rel}" "${nd}/" at)
      if(at EQUAL 0)
        set(own FALSE)
      endif()
    endforeach()
    if(NOT own)
      continue()
    endif()
    if(rel MATCHES "^testing/")
      list(APPEND testing_srcs ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND bench_srcs ${f})
    elseif(f MATCHES "/testdata/")
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()

  set(target kesh_${name})
  if(lib_srcs)
    add_library(${target} STATIC ${lib_srcs})
    set(vis PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(vis INTERFACE)
  endif()
  target_include_directories(${target} ${vis} ${PROJECT_SOURCE_DIR}/src)
  if(lib_srcs)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    # The shared fakes are test code: compiled like the tests.
    if(name STREQUAL "testing")
      target_compile_options(${target} PRIVATE ${KESH_WARNINGS})
      kesh_fast_compile(${target} TEST)
    else()
      target_compile_options(${target} PRIVATE ${KESH_WARNINGS} ${KESH_LIB_OPTIONS})
      kesh_fast_compile(${target} LIB)
    endif()
  else()
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()

  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    if(testing_srcs)
      add_library(${target}_testing STATIC ${testing_srcs})
      target_compile_options(${target}_testing PRIVATE ${KESH_WARNINGS})
      kesh_fast_compile(${target}_testing TEST)
      set(tvis PUBLIC)
    else()
      add_library(${target}_testing INTERFACE)
      set(tvis INTERFACE)
    endif()
    target_include_directories(${target}_testing ${tvis} ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target}_testing ${tvis} ${target} kesh_testing GTest::gtest)
  endif()

  if(ARG_THREAD_TESTS)
    kesh_thread_tests(test_srcs ${name} ${ARG_THREAD_TESTS})
  endif()
  foreach(t ${ARG_ONE_THREAD_TESTS})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t})
      message(FATAL_ERROR "${name}: ONE_THREAD_TESTS names ${t}, which is not there")
    endif()
    if(KESH_TSAN)
      list(REMOVE_ITEM test_srcs ${CMAKE_CURRENT_SOURCE_DIR}/${t})
    endif()
  endforeach()
  if(test_srcs)
    add_executable(${target}_test ${test_srcs})
    target_compile_options(${target}_test PRIVATE ${KESH_WARNINGS})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_PRIVATE_DEPS}
                          kesh_testing GTest::gtest GTest::gmock kesh_test_main kesh_test_env)
    if(TARGET ${target}_testing)
      target_link_libraries(${target}_test PRIVATE ${target}_testing)
    endif()
    kesh_fast_compile(${target}_test TEST)
    # Test lists are made when a run starts (PRE_TEST) and written in parts:
    # two runs that start at once in one tree would write one list together
    # and read it torn. Each run takes the target's lock around its list.
    set(discover_lock ${CMAKE_CURRENT_BINARY_DIR}/${target}_discover.lock)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_discover_take.cmake
         "file(LOCK \"${discover_lock}\" GUARD PROCESS TIMEOUT 600)\n")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_discover_give.cmake
         "file(LOCK \"${discover_lock}\" RELEASE)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_discover_take.cmake)
    set(extra_props "")
    if(ARG_POSTGRES)
      set(extra_props FIXTURES_REQUIRED kesh_postgres ENVIRONMENT KESH_TEST_PGHOST=${KESH_TEST_PGHOST})
    endif()
    if(ARG_APART_TESTS)
      # Tests a run may want alone (APART_TESTS, a gtest filter) carry a
      # second label, APART_LABEL. Discovery takes one label only: the
      # second is added once the list is known.
      gtest_discover_tests(${target}_test TEST_FILTER "-${ARG_APART_TESTS}"
        PROPERTIES LABELS ${name} ${extra_props}
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST
        EXTRA_ARGS --gtest_brief=1)
      gtest_discover_tests(${target}_test TEST_FILTER "${ARG_APART_TESTS}" TEST_LIST ${target}_apart_tests
        PROPERTIES LABELS ${name} ${extra_props}
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST
        EXTRA_ARGS --gtest_brief=1)
      set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_apart_labels.cmake)
      file(WRITE ${labels_file}
           "foreach(t IN LISTS ${target}_apart_tests)\n"
           "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${name};${ARG_APART_LABEL}\")\n"
           "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    else()
      gtest_discover_tests(${target}_test
        PROPERTIES LABELS ${name} ${extra_props}
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST
        EXTRA_ARGS --gtest_brief=1)
    endif()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_discover_give.cmake)
  endif()

  if(bench_srcs)
    set(bench_libs ${target} ${ARG_PRIVATE_DEPS} kesh_testing)
    if(TARGET ${target}_testing)
      list(APPEND bench_libs ${target}_testing)
    endif()
    kesh_benches(${name} SOURCES ${bench_srcs} LIBS ${bench_libs})
  endif()
endfunction()

# kesh_benches(<group> SOURCES <files>... LIBS <targets>... [DEFINITIONS <defs>...])
#   A benchmark program kesh_<group>_<file> for each file. Under KESH_BENCH
#   they are built; otherwise (KESH_BENCH_CHECK) they are only declared, out
#   of `all`, and kesh_<group>_bench_check compiles every file of the group
#   in unity batches with -fsyntax-only (no code, no link): a benchmark that
#   no longer compiles fails the test tree's build for a few CPU seconds,
#   where building the programs would take minutes. What a folder adds to
#   one of its programs after this call (libraries, definitions) reaches the
#   check at the end of the folder.
# The groups whose benchmark programs define the same names (each its own
# main, fixture or constants): checked a file at a time. Every other group's
# files share unity batches, which takes less than half the CPU.
set(KESH_BENCHES_APART agentmap kesh places registry team teamsvc topics_scratchpad work workbridge)
function(kesh_benches group)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(NOT KESH_BENCH AND NOT KESH_BENCH_CHECK)
    return()
  endif()
  set(programs "")
  foreach(b ${ARG_SOURCES})
    get_filename_component(bname ${b} NAME_WE)
    set(program kesh_${group}_${bname})
    if(KESH_BENCH)
      add_executable(${program} ${b})
      add_dependencies(kesh_benchmarks ${program})
    else()
      add_executable(${program} EXCLUDE_FROM_ALL ${b})
    endif()
    target_link_libraries(${program} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
    if(ARG_DEFINITIONS)
      target_compile_definitions(${program} PRIVATE ${ARG_DEFINITIONS})
    endif()
    list(APPEND programs ${program})
  endforeach()
  if(KESH_BENCH)
    return()
  endif()
  set(check kesh_${group}_bench_check)
  add_library(${check} OBJECT ${ARG_SOURCES})
  if(group IN_LIST KESH_BENCHES_APART)
    set_target_properties(${check} PROPERTIES UNITY_BUILD OFF)
  endif()
  # The libraries' precompiled header: the tests' holds GoogleTest, whose
  # ::testing a benchmark's kesh::testing would meet.
  target_compile_options(${check} PRIVATE ${KESH_WARNINGS} ${KESH_LIB_OPTIONS} -fsyntax-only)
  kesh_fast_compile(${check} LIB)
  # g++ writes no object under -fsyntax-only; the launcher leaves an empty
  # one, so the build counts the check done until a source changes.
  set_target_properties(${check} PROPERTIES CXX_COMPILER_LAUNCHER
                        "sh;${PROJECT_SOURCE_DIR}/cmake/syntax-only")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL kesh_bench_check_takes ${check} ${programs})")
endfunction()

# The check takes the libraries and definitions its programs ended with.
function(kesh_bench_check_takes check)
  foreach(program ${ARGN})
    get_target_property(libs ${program} LINK_LIBRARIES)
    if(libs)
      target_link_libraries(${check} PRIVATE ${libs})
    endif()
    get_target_property(defs ${program} COMPILE_DEFINITIONS)
    if(defs)
      target_compile_definitions(${check} PRIVATE ${defs})
    endif()
  endforeach()
endfunction()

function(kesh_thread_tests var name)
  set(threaded "")
  foreach(t ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t})
      message(FATAL_ERROR "${name}: THREAD_TESTS names ${t}, which is not there")
    endif()
    list(APPEND threaded ${CMAKE_CURRENT_SOURCE_DIR}/${t})
  endforeach()
  if(KESH_TSAN)
    set(${var} ${threaded} PARENT_SCOPE)
  endif()
endfunction()

function(kesh_test_deps name)
  if(TARGET kesh_${name}_test)
    target_link_libraries(kesh_${name}_test PRIVATE ${ARGN})
  endif()
endfunction()

function(kesh_test_runs target)
  foreach(program ${ARGN})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()
