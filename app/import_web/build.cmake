# The extractor is kept as a JavaScript file and compiled in as a text.
set(import_web_gen ${PROJECT_BINARY_DIR}/generated/import_web)
set(import_web_dir ${CMAKE_CURRENT_LIST_DIR})
set(import_web_embed ${PROJECT_SOURCE_DIR}/app/shell/page/embed.cmake)
add_custom_command(OUTPUT ${import_web_gen}/extractor_data.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${import_web_gen}
  COMMAND ${CMAKE_COMMAND} -DOUT=${import_web_gen}/extractor_data.cpp -DNAMESPACE=lorvix::import::web
          "-DINPUTS=extractor_script=${import_web_dir}/extractor.js" -P ${import_web_embed}
  DEPENDS ${import_web_embed} ${import_web_dir}/extractor.js
  COMMENT "Embedding the web import's extractor"
  VERBATIM)
target_sources(lorvix_import_web PRIVATE ${import_web_gen}/extractor_data.cpp)
