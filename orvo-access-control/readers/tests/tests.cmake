# The reader framework and drivers: the registry with a driver of the
# test's own, the port codes as tables and over the real board driver on
# pseudo-terminals, the reader routes over a real server and database.
set(orvo_readers_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_src ${CMAKE_CURRENT_SOURCE_DIR})
set(orvo_readers_test_libs orvo_readers orvo_access orvo_places orvo_olep orvo_hal orvo_scenario orvo_api orvo_db
    orvo_db_events orvo_mqtt orvo_pipe kvr-schedule tul mdbp nimbra-api util)

orvo_gtest(reader_framework_test
  SOURCES ${orvo_readers_tests_dir}/reader_framework_test.cpp ${orvo_src}/hal/tests/pty_board.cpp
  LIBS ${orvo_readers_test_libs}
  LABELS reader unit concurrency)
orvo_gtest(reader_codes_test
  SOURCES ${orvo_readers_tests_dir}/reader_codes_test.cpp ${orvo_src}/hal/tests/pty_board.cpp
          ${orvo_src}/access/tests/olep_capture.cpp
  LIBS ${orvo_readers_test_libs}
  LABELS reader unit board)
foreach(t reader_framework_test reader_codes_test)
  target_include_directories(${t} PRIVATE ${orvo_src}/hal/tests ${orvo_src}/access/tests)
endforeach()

orvo_gtest(reader_rest_test
  SOURCES ${orvo_readers_tests_dir}/reader_rest_test.cpp ${orvo_src}/access/tests/olep_capture.cpp
          ${orvo_src}/api/tests/child_process.cpp ${orvo_src}/db/tests/db_test_support.cpp
  LIBS ${orvo_readers_test_libs} orvo_auth orvo_test_db_daemons
  LABELS reader rest integration)
target_include_directories(reader_rest_test PRIVATE ${orvo_src}/api/tests ${orvo_src}/db/tests
  ${orvo_src}/access/tests)
