# The default window icon as raw RGBA pixels, made from icons/32x32.png.
set(icon_gen ${PROJECT_BINARY_DIR}/generated/config)
add_custom_command(OUTPUT ${icon_gen}/default_icon.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_gen}
  COMMAND lorvix-web-assets --icon ${CMAKE_CURRENT_LIST_DIR}/icons/32x32.png ${icon_gen}/default_icon.cpp
  DEPENDS lorvix-web-assets ${CMAKE_CURRENT_LIST_DIR}/icons/32x32.png
  COMMENT "Embedding the window icon"
  VERBATIM)
target_sources(lorvix_config PRIVATE ${icon_gen}/default_icon.cpp)

# The update service of the build: the two manifest URLs (comma-separated)
# and the base64 text of the key file that signs updates. Unset, the updater
# answers that it is not configured.
set(LORVIX_UPDATER_ENDPOINTS "" CACHE STRING "Update manifest URLs, the updater host's then the download host's, comma-separated")
set(LORVIX_UPDATER_PUBKEY "" CACHE STRING "Base64 of the minisign public key file that signs updates")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/built_in_config.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  LORVIX_UPDATER_ENDPOINTS="${LORVIX_UPDATER_ENDPOINTS}"
  LORVIX_UPDATER_PUBKEY="${LORVIX_UPDATER_PUBKEY}")
