# Helpers every component's CMakeLists.txt uses.
#
#   kesh_component(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#     A static library kesh_<name> from every .cpp in the folder except
#     *_test.cpp, *_bench.cpp and *_main.cpp; its tests (*_test.cpp) become
#     kesh_<name>_test with CTest label <name>; its *_bench.cpp become
#     kesh_<name>_bench when KESH_BENCH is on.
#   kesh_test_deps(<name> <targets>...)   extra libraries for the test binary.

set(KESH_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# clang warns where g++ does not; the fuzz build is not where warnings are kept out.
if(KESH_FUZZ)
  set(KESH_WARNINGS -Wall -Wno-missing-field-initializers)
endif()

function(kesh_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_srcs "")
  set(test_srcs "")
  set(bench_srcs "")
  foreach(f ${all_srcs})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND bench_srcs ${f})
    elseif(f MATCHES "/testdata/")
    # Harnesses that sit above their component (src/testing/harness) are
    # built by that folder's CMakeLists as libraries of their own.
    elseif(f MATCHES "/harness/")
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
    target_compile_options(${target} PRIVATE ${KESH_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()

  if(test_srcs)
    add_executable(${target}_test ${test_srcs})
    target_compile_options(${target}_test PRIVATE ${KESH_WARNINGS})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_PRIVATE_DEPS}
                          kesh_testing GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_test
      PROPERTIES LABELS ${name}
      DISCOVERY_TIMEOUT 60
      DISCOVERY_MODE PRE_TEST
      EXTRA_ARGS --gtest_brief=1)
  endif()

  if(KESH_BENCH AND bench_srcs)
    foreach(b ${bench_srcs})
      get_filename_component(bname ${b} NAME_WE)
      add_executable(kesh_${name}_${bname} ${b})
      target_link_libraries(kesh_${name}_${bname} PRIVATE ${target} ${ARG_PRIVATE_DEPS}
                            kesh_testing benchmark::benchmark benchmark::benchmark_main)
    endforeach()
  endif()
endfunction()

function(kesh_test_deps name)
  if(TARGET kesh_${name}_test)
    target_link_libraries(kesh_${name}_test PRIVATE ${ARGN})
  endif()
endfunction()
