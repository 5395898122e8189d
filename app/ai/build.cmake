# The built-in price list: checked by the program's own reader and embedded
# unchanged. A list that does not read fails the build at this step.
set(pricing_gen ${PROJECT_BINARY_DIR}/generated/ai)
set(pricing_json ${CMAKE_CURRENT_LIST_DIR}/ai-pricing.json)
add_custom_command(OUTPUT ${pricing_gen}/pricing_data.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${pricing_gen}
  COMMAND lorvix-pricing-embed ${pricing_json} ${pricing_gen}/pricing_data.cpp
  DEPENDS lorvix-pricing-embed ${pricing_json}
  COMMENT "Checking and embedding the AI price list"
  VERBATIM)
target_sources(lorvix_ai PRIVATE ${pricing_gen}/pricing_data.cpp)

if(LORVIX_TESTS)
  # The same step on broken copies must fail, naming what is wrong.
  set(pricing_broken ${PROJECT_SOURCE_DIR}/tests/fixtures/ai-pricing)
  foreach(case missing-currency wrong-type not-json)
    add_test(NAME AiPricing.BuildStepRefuses.${case}
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:lorvix-pricing-embed>
              -DINPUT=${pricing_broken}/${case}.json -DOUT=${CMAKE_CURRENT_BINARY_DIR}/pricing-${case}.cpp
              -P ${CMAKE_CURRENT_LIST_DIR}/pricing_refused.cmake)
  endforeach()
endif()
