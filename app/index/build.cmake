# The segmenter's dictionary and HMM tables come from the python3-jieba package:
# converted to a compact blob (which names the dictionary) and built into the
# tables the programs read in place, staged once as libexec/lorvix/
# segment-tables.bin, which every program maps at first use (13 MB that each
# of them carried before); lorvix_index gets the dictionary's name and the
# tables' digest.
set(LORVIX_SYSTEM_PYTHON /usr/bin/python3)
execute_process(
  COMMAND ${LORVIX_SYSTEM_PYTHON} -c "import jieba, os; print(os.path.dirname(jieba.__file__)); print(jieba.__version__)"
  OUTPUT_VARIABLE jieba_probe OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE jieba_rc ERROR_QUIET)
if(NOT jieba_rc EQUAL 0)
  message(FATAL_ERROR "python3-jieba is not importable by ${LORVIX_SYSTEM_PYTHON}; run scripts/setup")
endif()
string(REPLACE "\n" ";" jieba_probe "${jieba_probe}")
list(GET jieba_probe 0 LORVIX_JIEBA_DIR)
list(GET jieba_probe 1 LORVIX_JIEBA_VERSION)

set(jieba_out ${CMAKE_CURRENT_BINARY_DIR}/generated/index)
set(jieba_pack ${CMAKE_CURRENT_LIST_DIR}/jieba_pack.py)
set(jieba_inputs
  ${LORVIX_JIEBA_DIR}/dict.txt
  ${LORVIX_JIEBA_DIR}/finalseg/prob_start.py
  ${LORVIX_JIEBA_DIR}/finalseg/prob_trans.py
  ${LORVIX_JIEBA_DIR}/finalseg/prob_emit.py)
add_custom_command(
  OUTPUT ${jieba_out}/jieba_data.cpp ${jieba_out}/jieba_tables.bin ${LORVIX_SEGMENT_TABLES_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${jieba_out} ${PROJECT_BINARY_DIR}/libexec/lorvix
  COMMAND ${LORVIX_SYSTEM_PYTHON} ${jieba_pack} pack ${LORVIX_JIEBA_DIR} ${jieba_out}/jieba_data.bin
  COMMAND lorvix-segment-tables ${jieba_out}/jieba_data.bin ${jieba_out}/jieba_tables.bin
  COMMAND ${LORVIX_SYSTEM_PYTHON} ${jieba_pack} stage ${jieba_out}/jieba_data.bin
          ${jieba_out}/jieba_tables.bin ${LORVIX_JIEBA_VERSION} ${jieba_out}/jieba_data.cpp
          ${LORVIX_SEGMENT_TABLES_FILE}
  DEPENDS ${jieba_pack} ${jieba_inputs} lorvix-segment-tables
  COMMENT "Packing the word-segmentation dictionary"
  VERBATIM)
target_sources(lorvix_index PRIVATE ${jieba_out}/jieba_data.cpp)

# The differential browse test at its full size; its discovered entry runs a
# smaller library. Measured: 170 s on 15 busy cores, up to 458 s in
# scripts/test on 8 cores beside the busy loops on a loaded machine; the
# time-out is three times that.
lorvix_test_entry(BrowseForms.FullSize PROGRAM lorvix_index_slow_tests
  FILTER BrowseForms.LookupFormAnswersAsTheComposedStatements
  ENV LORVIX_BROWSE_FORMS_FULL=1 LABELS slow TIMEOUT 1380)
