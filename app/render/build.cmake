# The Typst engine's page pictures come from poppler and libpng; its helper
# runs with libfaketime preloaded to fix the clock it reports.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
find_file(LORVIX_FAKETIME_LIB libfaketime.so.1
  PATHS /usr/lib/x86_64-linux-gnu/faketime /usr/lib/faketime
  NO_DEFAULT_PATH)
if(NOT LORVIX_FAKETIME_LIB)
  message(WARNING "libfaketime is not installed (run scripts/setup); Typst renders will fail")
  set(LORVIX_FAKETIME_LIB /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1)
endif()
target_link_libraries(lorvix_app_render PUBLIC PkgConfig::POPPLER_CPP PkgConfig::LIBPNG)
target_compile_definitions(lorvix_app_render PRIVATE LORVIX_FAKETIME_LIB="${LORVIX_FAKETIME_LIB}")
