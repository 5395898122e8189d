# Service settings of the analytics upload and the cloud deletion. Empty means
# off; a release build passes them with -D. They never live in the tree and,
# written into a generated file, never show on a compiler command line.
set(LORVIX_ANALYTICS_KEY "" CACHE STRING "Project key of the usage-analytics service")
set(LORVIX_ANALYTICS_BASE "" CACHE STRING "https origin of the usage-analytics service")
set(LORVIX_TELEMETRY_DELETE_API_BASE "" CACHE STRING "https origin of the analytics deletion service")
set(LORVIX_TELEMETRY_DELETE_TOKEN "" CACHE STRING "Bearer token of the analytics deletion service")
lorvix_string_settings(${CMAKE_CURRENT_BINARY_DIR}/generated/telemetry/build_settings.inc
  LORVIX_ANALYTICS_KEY LORVIX_ANALYTICS_BASE LORVIX_TELEMETRY_DELETE_API_BASE LORVIX_TELEMETRY_DELETE_TOKEN)
target_include_directories(lorvix_telemetry PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
