# The interpreter's headers compile only as C++17: its one file is built so,
# without the shared precompiled header (made for C++23).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/wasm_interp.cpp PROPERTIES
  COMPILE_OPTIONS "-std=c++17" SKIP_PRECOMPILE_HEADERS ON)

# The test plugins: every WAT file of tests/fixtures/plugins becomes
# <build>/test-plugins/<name>.wasm, built before the programs that use them.
if(LORVIX_TESTS OR LORVIX_BENCH)
  find_program(LORVIX_WAT2WASM wat2wasm REQUIRED)
  file(GLOB plugin_wats CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fixtures/plugins/*.wat)
  set(plugin_wasms)
  foreach(wat ${plugin_wats})
    get_filename_component(name ${wat} NAME_WE)
    set(wasm ${PROJECT_BINARY_DIR}/test-plugins/${name}.wasm)
    add_custom_command(OUTPUT ${wasm}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/test-plugins
      COMMAND ${LORVIX_WAT2WASM} ${wat} -o ${wasm}
      DEPENDS ${wat} VERBATIM)
    list(APPEND plugin_wasms ${wasm})
  endforeach()
  add_custom_target(lorvix_test_plugins DEPENDS ${plugin_wasms})
  foreach(t lorvix_plugin_host_tests lorvix_plugin_host_slow_tests lorvix_import_tests)
    if(TARGET ${t})
      add_dependencies(${t} lorvix_test_plugins)
    endif()
  endforeach()
endif()
