# The reader framework and drivers: the registry with a driver of the
# test's own, the port codes as tables and over the real board driver on
# pseudo-terminals, the reader routes over a real server and database.
set(orvo_readers_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_src ${CMAKE_CURRENT_SOURCE_DIR})
set(orvo_readers_test_libs orvo_readers orvo_access orvo_places orvo_olep orvo_system orvo_hal orvo_scenario orvo_api orvo_db
    orvo_db_events orvo_mqtt orvo_pipe kvr-schedule tul mdbp nimbra-api util)

orvo_gtest(reader_framework_test
  SOURCES ${orvo_readers_tests_dir}/reader_framework_test.cpp
  LIBS ${orvo_readers_test_libs} orvo_test_board
  LABELS reader unit concurrency)
orvo_gtest(reader_codes_test
  SOURCES ${orvo_readers_tests_dir}/reader_codes_test.cpp
  LIBS ${orvo_readers_test_libs} orvo_test_board orvo_test_olep_capture
  LABELS reader unit board)

orvo_gtest(reader_rest_test
  SOURCES ${orvo_readers_tests_dir}/reader_rest_test.cpp
  LIBS ${orvo_readers_test_libs} orvo_auth orvo_test_olep_capture orvo_test_clients orvo_test_db
  LABELS reader rest integration)

orvo_gtest(reader_protocols_test
  SOURCES ${orvo_readers_tests_dir}/reader_protocols_test.cpp
  LIBS ${orvo_readers_test_libs} orvo_test_board
  LABELS reader unit)
orvo_gtest(reader_devices_test
  SOURCES ${orvo_readers_tests_dir}/reader_devices_test.cpp
  LIBS ${orvo_readers_test_libs} orvo_test_board orvo_test_olep_capture
  LABELS reader unit board concurrency)
