# Helpers shared by the layer folders. Every area is one static library of
# the .cpp files of its folder (subfolders are areas of their own), linked
# only to the areas below it; its *_test.cpp files make one test program, its
# *_slow_test.cpp files (real TeX runs and the like) a second one whose tests
# carry the ctest label "slow".
# Each area is also written into layers.txt with its rank, which the include
# check reads: an area builds only on areas of lower rank, and the areas of
# one folder share one rank. The programs and libraries of desktop/, tools/
# and bench/ are written there too, with their files.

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

# lorvix_area(<target> RANK <n> DIR <dirs> [ONLY <stems>] [EXCLUDE <stems>] [DEPS <targets>]
#             [TEST_DEPS <targets>] [TEST_ONLY])
#   RANK       its layer: every lorvix_* area in DEPS ranks lower
#   DIR        the folder (and any subfolders it takes in), relative to the project root
#   ONLY       take only these file stems of the folder (a folder with two areas)
#   EXCLUDE    leave these file stems to another area of the folder
#   DEPS       what the area links (lorvix_* areas and outside libraries)
#   TEST_DEPS  what its test program links besides (test support, fixtures)
#   TEST_ONLY  built only with the tests or the benchmarks (test support)
function(lorvix_area name)
  cmake_parse_arguments(A "TEST_ONLY" "RANK" "DIR;ONLY;EXCLUDE;DEPS;TEST_DEPS" ${ARGN})
  if(NOT A_RANK MATCHES "^[0-9]+$")
    message(FATAL_ERROR "lorvix_area(${name}): RANK <number> is required")
  endif()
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
    "${name} ${dirs} only=${only} exclude=${exclude} deps=${deps} test_deps=${test_deps} rank=${A_RANK}")
  set_property(GLOBAL PROPERTY LORVIX_LISTED_${name} TRUE)

  if(LORVIX_TESTS AND tests)
    lorvix_test_program(${name}_tests ${tests} LIBS ${name} ${A_TEST_DEPS})
  endif()
  if(LORVIX_TESTS AND slow_tests)
    lorvix_test_program(${name}_slow_tests ${slow_tests} LABELS slow LIBS ${name} ${A_TEST_DEPS})
  endif()
endfunction()

# lorvix_program(<target> DIR <dir> SOURCES <stems> DEPS <targets> [MODULE <path>]):
# a program whose entry files sit in an area's folder; it is at the top of the
# layers. With MODULE it is instead a shared module at <path>, which programs
# open at run time (os::SharedLibrary): its symbols stay hidden but for the
# entries it marks, and, built position-independent, it takes no
# precompiled header.
# lorvix_program(<target> DIR <dir> SOURCES <stems> LEAF): a program that
# builds on nothing of ours (no DEPS, no precompiled header); the include
# check refuses any include of ours from it but of a header no area owns.
function(lorvix_program name)
  cmake_parse_arguments(P "LEAF" "DIR;MODULE" "SOURCES;DEPS" ${ARGN})
  if(P_LEAF AND (P_DEPS OR P_MODULE))
    message(FATAL_ERROR "lorvix_program(${name}): a LEAF takes no DEPS and is no MODULE")
  endif()
  set(src)
  foreach(stem ${P_SOURCES})
    list(APPEND src ${PROJECT_SOURCE_DIR}/${P_DIR}/${stem}.cpp)
  endforeach()
  if(P_MODULE)
    add_library(${name} MODULE ${src})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    get_filename_component(dir ${P_MODULE} DIRECTORY)
    get_filename_component(file ${P_MODULE} NAME_WE)
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${file} LIBRARY_OUTPUT_DIRECTORY ${dir}
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  elseif(P_LEAF)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    set_target_properties(${name} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  else()
    add_executable(${name} ${src})
    target_precompile_headers(${name} REUSE_FROM lorvix_pch)
  endif()
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  string(REPLACE ";" "," only "${P_SOURCES}")
  string(REPLACE ";" "," deps "${P_DEPS}")
  set(leaf)
  if(P_LEAF)
    set(leaf " leaf=yes")
  endif()
  set_property(GLOBAL APPEND PROPERTY LORVIX_LAYERS
    "${name} ${P_DIR} only=${only} exclude= deps=${deps} test_deps= kind=program${leaf}")
  set_property(GLOBAL PROPERTY LORVIX_LISTED_${name} TRUE)
endfunction()

# lorvix_test_program(<name> <sources...> [LABELS <labels>] LIBS <libs...>)
function(lorvix_test_program name)
  cmake_parse_arguments(T "" "" "LABELS;LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  set_property(GLOBAL PROPERTY LORVIX_LISTED_${name} TRUE)  # its files belong to its area
  target_link_libraries(${name} PRIVATE ${T_LIBS} lorvix_test_dirs GTest::gtest GTest::gmock GTest::gtest_main)
  # The test header also brings LORVIX_SOURCE_DIR and LORVIX_BINARY_DIR.
  target_precompile_headers(${name} REUSE_FROM lorvix_test_pch)
  # A fresh build has no timings yet: ctest starts the tests it is told are
  # costly first, so that the slow ones do not end the run alone.
  set(cost 1)
  if("slow" IN_LIST T_LABELS)
    set(cost 20)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "LORVIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" COST ${cost} LABELS "${T_LABELS}")
endfunction()

# The targets of `dir` and its subfolders that no lorvix_area or
# lorvix_program lists, as layers.txt lines of kind "tool": their source
# files and the lorvix_* targets they link.
function(lorvix_list_tools dir out)
  set(lines)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_property(listed GLOBAL PROPERTY LORVIX_LISTED_${t})
    get_target_property(type ${t} TYPE)
    if(listed OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
      continue()
    endif()
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(files)
    foreach(f ${sources})
      if(f MATCHES "^\\$<")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${f})
        set(f ${source_dir}/${f})
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
      if(NOT rel MATCHES "^\\.\\.")
        list(APPEND files ${rel})
      endif()
    endforeach()
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(deps)
    foreach(l ${libs})
      if(l MATCHES "^lorvix_")
        list(APPEND deps ${l})
      endif()
    endforeach()
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${source_dir})
    string(REPLACE ";" "," files "${files}")
    string(REPLACE ";" "," deps "${deps}")
    list(APPEND lines "${t} ${folder} only= exclude= deps=${deps} test_deps= kind=tool files=${files}")
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    lorvix_list_tools(${d} sub)
    list(APPEND lines ${sub})
  endforeach()
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

# Writes layers.txt and, with the tests, the include check that reads it.
function(lorvix_layer_check)
  get_property(layers GLOBAL PROPERTY LORVIX_LAYERS)
  foreach(top desktop tools bench)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${top}/CMakeLists.txt AND IS_DIRECTORY ${PROJECT_BINARY_DIR}/${top})
      lorvix_list_tools(${PROJECT_SOURCE_DIR}/${top} tools)
      list(APPEND layers ${tools})
    endif()
  endforeach()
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
  # A filter that matches nothing would pass without running anything; the
  # cost (its time, a third of the time-out) starts it early in a fresh build.
  math(EXPR cost "${E_TIMEOUT} / 3")
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "LORVIX_SOURCE_DIR=${PROJECT_SOURCE_DIR};${E_ENV}" LABELS "${E_LABELS}" TIMEOUT ${E_TIMEOUT}
    COST ${cost} FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
endfunction()
