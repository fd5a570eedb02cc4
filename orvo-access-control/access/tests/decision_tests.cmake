# The access decision and anti-passback over the real database daemons.
set(orvo_decision_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_decision_test_libs orvo_decision orvo_readers orvo_people orvo_access orvo_places orvo_olep orvo_system orvo_hal
    orvo_scenario orvo_ticket orvo_api orvo_db orvo_db_events orvo_mqtt orvo_pipe kvr-schedule tul mdbp nimbra-api)
orvo_gtest(decision_test
  SOURCES ${orvo_decision_tests_dir}/decision_test.cpp
  LIBS ${orvo_decision_test_libs} orvo_test_db
  LABELS decision unit integration)
orvo_gtest(apb_rest_test
  SOURCES ${orvo_decision_tests_dir}/apb_rest_test.cpp
  LIBS ${orvo_decision_test_libs} orvo_test_clients orvo_test_db
  LABELS decision rest integration)
