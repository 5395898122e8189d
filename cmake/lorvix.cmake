# Helpers shared by the layer folders. Every area is one static library of
# the .cpp files of its folder (subfolders are areas of their own), linked
# only to the areas below it; its *_test.cpp files make one test program, its
# *_slow_test.cpp files (real TeX runs and the like) a second one whose tests
# carry the ctest label "slow".
# Each area is also written into layers.txt, which the include check reads.

# Precompiled headers: lorvix_pch for every area, lorvix_test_pch (the same
# and the test framework) for every test program. Headers are named in angle
# brackets: a path of this checkout in them would keep ccache from sharing
# objects between checkouts. json_instances.hpp keeps the JSON types from
# being compiled again in every file.
set(LORVIX_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <string_view> <expected> <optional>
  <filesystem> <chrono> <functional> <map> <memory> <mutex> <thread> <algorithm> <core/base/json_instances.hpp>)
function(lorvix_pch_target)
  file(WRITE ${PROJECT_BINARY_DIR}/pch.cpp "")
  add_library(lorvix_pch OBJECT ${PROJECT_BINARY_DIR}/pch.cpp)
  target_include_directories(lorvix_pch PRIVATE ${PROJECT_SOURCE_DIR})
  # fmt::fmt brings FMT_SHARED, which every user of the header has as well.
  target_link_libraries(lorvix_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(lorvix_pch PRIVATE ${LORVIX_PCH_HEADERS})
  if(LORVIX_TESTS)
    add_library(lorvix_test_pch OBJECT ${PROJECT_BINARY_DIR}/pch.cpp)
    target_include_directories(lorvix_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(lorvix_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
      GTest::gtest GTest::gmock)
    target_precompile_headers(lorvix_test_pch PRIVATE ${LORVIX_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
      <tests/support/test_dirs.hpp>)
    # The folders of this checkout, for tests/support/test_dirs.hpp.
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test_dirs.cpp CONTENT
      "namespace lorvix::test_support {\nconst char* source_dir() { return \"@PROJECT_SOURCE_DIR@\"; }\nconst char* binary_dir() { return \"@PROJECT_BINARY_DIR@\"; }\n}\n" @ONLY)
    add_library(lorvix_test_dirs STATIC ${PROJECT_BINARY_DIR}/test_dirs.cpp)
  endif()
endfunction()

# lorvix_area(<target> DIR <dirs> [ONLY <stems>] [EXCLUDE <stems>] [DEPS <targets>]
#             [TEST_DEPS <targets>] [TEST_ONLY])
#   DIR        the folder (and any subfolders it takes in), relative to the project root
#   ONLY       take only these file stems of the folder (a folder with two areas)
#   EXCLUDE    leave these file stems to another area of the folder
#   DEPS       what the area links (lorvix_* areas and outside libraries)
#   TEST_DEPS  what its test program links besides (test support, fixtures)
#   TEST_ONLY  built only with the tests or the benchmarks (test support)
function(lorvix_area name)
  cmake_parse_arguments(A "TEST_ONLY" "" "DIR;ONLY;EXCLUDE;DEPS;TEST_DEPS" ${ARGN})
  if(A_TEST_ONLY AND NOT LORVIX_TESTS AND NOT LORVIX_BENCH)
    return()
  endif()
  set(all)
  foreach(d ${A_DIR})
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${d}/*.cpp")
    list(APPEND all ${found})
  endforeach()
  set(src)
  set(tests)
  set(slow_tests)
  foreach(f ${all})
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "(_slow)?_test$" "" owner ${stem})
    if(A_ONLY AND NOT owner IN_LIST A_ONLY)
      continue()
    endif()
    if(owner IN_LIST A_EXCLUDE)
      continue()
    endif()
    if(stem MATCHES "_slow_test$")
      list(APPEND slow_tests ${f})
    elseif(stem MATCHES "_test$")
      list(APPEND tests ${f})
    else()
      list(APPEND src ${f})
    endif()
  endforeach()
  if(NOT src)
    # An area without code yet still makes an (empty) library.
    set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${src} "")
  endif()
  add_library(${name} STATIC ${src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_precompile_headers(${name} REUSE_FROM lorvix_pch)

  string(REPLACE ";" "," dirs "${A_DIR}")
  string(REPLACE ";" "," only "${A_ONLY}")
  string(REPLACE ";" "," exclude "${A_EXCLUDE}")
  string(REPLACE ";" "," deps "${A_DEPS}")
  string(REPLACE ";" "," test_deps "${A_TEST_DEPS}")
  set_property(GLOBAL APPEND PROPERTY LORVIX_LAYERS
    "${name} ${dirs} only=${only} exclude=${exclude} deps=${deps} test_deps=${test_deps}")

  if(LORVIX_TESTS AND tests)
    lorvix_test_program(${name}_tests ${tests} LIBS ${name} ${A_TEST_DEPS})
  endif()
  if(LORVIX_TESTS AND slow_tests)
    lorvix_test_program(${name}_slow_tests ${slow_tests} LABELS slow LIBS ${name} ${A_TEST_DEPS})
  endif()
endfunction()

# lorvix_program(<target> DIR <dir> SOURCES <stems> DEPS <targets>): a program
# whose entry files sit in an area's folder; it is at the top of the layers.
function(lorvix_program name)
  cmake_parse_arguments(P "" "DIR" "SOURCES;DEPS" ${ARGN})
  set(src)
  foreach(stem ${P_SOURCES})
    list(APPEND src ${PROJECT_SOURCE_DIR}/${P_DIR}/${stem}.cpp)
  endforeach()
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_precompile_headers(${name} REUSE_FROM lorvix_pch)
  string(REPLACE ";" "," only "${P_SOURCES}")
  string(REPLACE ";" "," deps "${P_DEPS}")
  set_property(GLOBAL APPEND PROPERTY LORVIX_LAYERS "${name} ${P_DIR} only=${only} exclude= deps=${deps} test_deps=")
endfunction()

# lorvix_test_program(<name> <sources...> [LABELS <labels>] LIBS <libs...>)
function(lorvix_test_program name)
  cmake_parse_arguments(T "" "" "LABELS;LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} lorvix_test_dirs GTest::gtest GTest::gmock GTest::gtest_main)
  # The test header also brings LORVIX_SOURCE_DIR and LORVIX_BINARY_DIR.
  target_precompile_headers(${name} REUSE_FROM lorvix_test_pch)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "LORVIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS "${T_LABELS}")
endfunction()

# Writes layers.txt and, with the tests, the include check that reads it.
function(lorvix_layer_check)
  get_property(layers GLOBAL PROPERTY LORVIX_LAYERS)
  string(REPLACE ";" "\n" text "${layers}")
  file(WRITE ${PROJECT_BINARY_DIR}/layers.txt "${text}\n")
  if(LORVIX_TESTS)
    find_program(LORVIX_PYTHON3 python3 REQUIRED)
    add_test(NAME IncludeLayers.OnlyDownward
      COMMAND ${LORVIX_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/check-includes
              ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/layers.txt)
    add_test(NAME IncludeLayers.RefusesAPlantedBackEdge
      COMMAND ${LORVIX_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/check-includes-test
              ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/layers.txt)
  endif()
endfunction()

# lorvix_string_settings(<file> <vars...>): writes `#define VAR "value"` for
# each cache variable into a generated file that one source includes, so that
# build settings reach the code without appearing on a command line.
function(lorvix_string_settings file)
  set(text "// Generated from CMake cache variables; do not edit.\n")
  foreach(var ${ARGN})
    string(REPLACE "\\" "\\\\" value "${${var}}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND text "#define ${var} \"${value}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()

# lorvix_test_entry(<ctest name> PROGRAM <test program> FILTER <gtest filter>
#                   TIMEOUT <seconds> [ENV <NAME=value>...] [LABELS <labels>])
# One more ctest entry for tests a program's discovered entries run already,
# with an environment and a time-out of its own: the full size of a test
# whose discovered entry runs a smaller one. Set the time-out from the
# entry's measured time under load, with a margin of three.
function(lorvix_test_entry name)
  cmake_parse_arguments(E "" "PROGRAM;FILTER;TIMEOUT" "ENV;LABELS" ${ARGN})
  if(NOT LORVIX_TESTS)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${E_PROGRAM} --gtest_filter=${E_FILTER})
  # A filter that matches nothing would pass without running anything.
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "LORVIX_SOURCE_DIR=${PROJECT_SOURCE_DIR};${E_ENV}" LABELS "${E_LABELS}" TIMEOUT ${E_TIMEOUT}
    FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
endfunction()
