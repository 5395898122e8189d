if(LORVIX_TEST_HOOKS)
  target_compile_definitions(lorvix_shell PRIVATE LORVIX_TEST_HOOKS)
endif()
