# Helpers shared by the layer folders: sources are found by globbing, tests
# live beside the code as *_test.cpp, and an area may add its own build rules
# in a build.cmake file of its folder.

# lorvix_sources(<out-var> <dir>): every .cpp below <dir> that is not a test.
function(lorvix_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  if(NOT all)
    # A layer without code yet still makes a (empty) library.
    set(all "${CMAKE_CURRENT_BINARY_DIR}/empty.cpp")
    file(WRITE ${all} "")
  endif()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# lorvix_tests(<name> <dir> <libs...>): one test program for every *_test.cpp below <dir>.
function(lorvix_tests name dir)
  if(NOT LORVIX_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    LORVIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LORVIX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "LORVIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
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
