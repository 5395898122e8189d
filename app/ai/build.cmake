# The provider fakes: test support shared by every AI test, the benchmarks and
# the interface's test host; kept out of the product library.
add_library(lorvix_provider_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/testing/provider_fakes.cpp)
target_link_libraries(lorvix_provider_fakes PUBLIC lorvix_app)
list(APPEND app_test_support lorvix_provider_fakes)
