# The crash-report service: host, project number and public key. Empty means
# off; a release build passes them with -D and they never live in the tree.
set(LORVIX_CRASH_HOST "" CACHE STRING "Host of the crash-report service")
set(LORVIX_CRASH_PROJECT "" CACHE STRING "Project number at the crash-report service")
set(LORVIX_CRASH_KEY "" CACHE STRING "Public key of the crash-report service")
lorvix_string_settings(${CMAKE_CURRENT_BINARY_DIR}/generated/panic/build_settings.inc
  LORVIX_CRASH_HOST LORVIX_CRASH_PROJECT LORVIX_CRASH_KEY)
target_include_directories(lorvix_panic PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
