# The object store's public domain suffix, after "<bucket>.cos.<region>": a
# build setting, so that a deployment on another endpoint family needs no
# change in the tree.
set(LORVIX_COS_DOMAIN_SUFFIX ".myqcloud.com" CACHE STRING "Public domain suffix of the media object store's bucket hosts")
lorvix_string_settings(${CMAKE_CURRENT_BINARY_DIR}/generated/cloud_sync/build_settings.inc LORVIX_COS_DOMAIN_SUFFIX)
target_include_directories(lorvix_cloud_sync PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
