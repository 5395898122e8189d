if(LORVIX_TEST_HOOKS)
  target_compile_definitions(lorvix_shell PRIVATE LORVIX_TEST_HOOKS)
endif()
# The page scripts are kept as JavaScript files and compiled in as texts.
set(page_gen ${PROJECT_BINARY_DIR}/generated/shell)
set(page_dir ${CMAKE_CURRENT_LIST_DIR}/page)
set(page_inputs
  "bridge_core=${page_dir}/bridge_core.js"
  "webkit_transport=${page_dir}/bridge_webkit.js"
  "link_opener=${page_dir}/link_opener.js"
  "input_taken=${page_dir}/input_taken.js")
add_custom_command(OUTPUT ${page_gen}/page_scripts_data.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${page_gen}
  COMMAND ${CMAKE_COMMAND} -DOUT=${page_gen}/page_scripts_data.cpp -DNAMESPACE=lorvix::shell::page
          "-DINPUTS=${page_inputs}" -P ${page_dir}/embed.cmake
  DEPENDS ${page_dir}/embed.cmake ${page_dir}/bridge_core.js ${page_dir}/bridge_webkit.js ${page_dir}/link_opener.js
          ${page_dir}/input_taken.js
  COMMENT "Embedding the page scripts"
  VERBATIM)
target_sources(lorvix_page_bridge PRIVATE ${page_gen}/page_scripts_data.cpp)
