target_compile_definitions(lorvix_app PRIVATE LORVIX_VERSION="${PROJECT_VERSION}")
