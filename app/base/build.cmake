# The build's version string: the package version with the build number as its
# pre-release part; both programs report it.
set(LORVIX_BUILD_NUMBER 594)
target_compile_definitions(lorvix_base PRIVATE LORVIX_VERSION="${PROJECT_VERSION}-${LORVIX_BUILD_NUMBER}")

# Where resource_dirs finds the staged helper and resources when nothing sits
# beside the executable. On its file alone: the checkout's paths on the other
# files' command lines would keep ccache from sharing them between checkouts.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/resource_dirs.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  LORVIX_STAGED_NODE="${LORVIX_STAGED_NODE}"
  LORVIX_STAGED_TYPST_WORKER_DIR="${LORVIX_STAGED_TYPST_WORKER_DIR}"
  LORVIX_STAGED_RESOURCE_DIR="${LORVIX_STAGED_RESOURCE_DIR}"
  LORVIX_PDF_PAGE_WALK_MODULE="${PROJECT_BINARY_DIR}/libexec/lorvix/pdf-page-walk.so"
  LORVIX_SEGMENT_TABLES_FILE="${LORVIX_SEGMENT_TABLES_FILE}")
add_dependencies(lorvix_base lorvix_stage)

# The keychain opens libsecret on first use (keyring_backend.cpp): its
# headers, and GLib's, but not the libraries.
target_include_directories(lorvix_base SYSTEM PRIVATE
  $<TARGET_PROPERTY:PkgConfig::LIBSECRET,INTERFACE_INCLUDE_DIRECTORIES>)
