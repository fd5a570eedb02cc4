# Tests of module eventing. The parts it stands on are object libraries:
# each test links all of them.
set(olep_test_dir ${CMAKE_CURRENT_LIST_DIR})
set(olep_test_libs orvo_test_support orvo_olep orvo_system orvo_hal orvo_api orvo_db orvo_db_events orvo_mqtt orvo_pipe
    kvr-schedule tul mdbp nimbra-api)

orvo_gtest(olep_dispatch_test
  SOURCES ${olep_test_dir}/olep_dispatch_test.cpp
  LIBS ${olep_test_libs}
  LABELS olep unit concurrency)

# Against a broker of the test's own, with its command-line clients.
orvo_gtest(olep_broker_test
  SOURCES ${olep_test_dir}/olep_broker_test.cpp
  LIBS ${olep_test_libs} orvo_test_mosquitto
  LABELS olep integration concurrency)

# The REST route and the broadcasts over a real loopback server.
orvo_gtest(olep_route_test
  SOURCES ${olep_test_dir}/olep_route_test.cpp
  LIBS ${olep_test_libs} orvo_test_mosquitto
  LABELS olep integration rest)

# Against the real database daemons.
orvo_gtest(olep_database_test
  SOURCES ${olep_test_dir}/olep_database_test.cpp
  LIBS ${olep_test_libs} orvo_test_db
  LABELS olep integration)

# The broker killed, silent or away for long while codes are read.
orvo_gtest(olep_restart_test
  SOURCES ${olep_test_dir}/olep_restart_test.cpp
  LIBS ${olep_test_libs} orvo_test_mosquitto
  LABELS olep integration concurrency)

# The decision queue's bounds, with a decision worker the test holds.
orvo_gtest(olep_decision_queue_test
  SOURCES ${olep_test_dir}/olep_decision_queue_test.cpp
  LIBS ${olep_test_libs} orvo_test_mosquitto
  LABELS olep integration concurrency)
