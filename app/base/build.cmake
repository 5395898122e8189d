# The build's version string: the package version with the build number as its
# pre-release part; both programs report it.
set(LORVIX_BUILD_NUMBER 594)
target_compile_definitions(lorvix_base PRIVATE LORVIX_VERSION="${PROJECT_VERSION}-${LORVIX_BUILD_NUMBER}")
