# The event log: the entries the writers build, the log routes over a real
# server, and the log database of one module behind them.
set(orvo_eventlog_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_eventlog_test_libs orvo_access orvo_places orvo_olep orvo_system orvo_hal orvo_scenario orvo_api orvo_db orvo_db_events
    orvo_mqtt orvo_pipe kvr-schedule tul mdbp nimbra-api)

orvo_gtest(eventlog_writer_test
  SOURCES ${orvo_eventlog_tests_dir}/eventlog_writer_test.cpp
  LIBS ${orvo_eventlog_test_libs}
  LABELS eventlog unit)

set(orvo_eventlog_server_sources ${orvo_eventlog_tests_dir}/eventlog_server.cpp)
orvo_gtest(eventlog_rest_test
  SOURCES ${orvo_eventlog_tests_dir}/eventlog_rest_test.cpp ${orvo_eventlog_server_sources}
  LIBS ${orvo_eventlog_test_libs} orvo_test_route_catalogue orvo_test_clients orvo_test_db_daemons
  LABELS eventlog rest integration)
orvo_gtest(eventlog_db_test
  SOURCES ${orvo_eventlog_tests_dir}/eventlog_db_test.cpp ${orvo_eventlog_server_sources}
  LIBS ${orvo_eventlog_test_libs} orvo_test_clients orvo_test_db_daemons
  LABELS eventlog integration)
orvo_gtest(eventlog_queue_test
  SOURCES ${orvo_eventlog_tests_dir}/eventlog_queue_test.cpp ${orvo_eventlog_server_sources}
  LIBS ${orvo_eventlog_test_libs} orvo_test_clients orvo_test_db_daemons
  LABELS eventlog integration)
