# Runs the price-list build step on a broken file: it must fail, say why and
# leave no generated file behind.
file(REMOVE ${OUT})
execute_process(COMMAND ${TOOL} ${INPUT} ${OUT} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "the build step accepted ${INPUT}")
endif()
if(NOT err MATCHES "不合法")
  message(FATAL_ERROR "unexpected failure: ${err}")
endif()
if(EXISTS ${OUT})
  message(FATAL_ERROR "a generated file was written for ${INPUT}")
endif()
message(STATUS "refused: ${err}")
