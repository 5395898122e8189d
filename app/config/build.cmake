# The default window icon as raw RGBA pixels, made from icons/32x32.png.
set(icon_gen ${PROJECT_BINARY_DIR}/generated/config)
add_custom_command(OUTPUT ${icon_gen}/default_icon.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_gen}
  COMMAND lorvix-web-assets --icon ${CMAKE_CURRENT_LIST_DIR}/icons/32x32.png ${icon_gen}/default_icon.cpp
  DEPENDS lorvix-web-assets ${CMAKE_CURRENT_LIST_DIR}/icons/32x32.png
  COMMENT "Embedding the window icon"
  VERBATIM)
target_sources(lorvix_config PRIVATE ${icon_gen}/default_icon.cpp)
