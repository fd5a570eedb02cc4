# The access decision and anti-passback over the real database daemons.
set(orvo_decision_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_decision_test_libs orvo_decision orvo_readers orvo_people orvo_access orvo_places orvo_olep orvo_hal
    orvo_scenario orvo_ticket orvo_api orvo_db orvo_db_events orvo_mqtt orvo_pipe kvr-schedule tul mdbp nimbra-api)
orvo_gtest(decision_test
  SOURCES ${orvo_decision_tests_dir}/decision_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/db/tests/db_test_support.cpp
  LIBS ${orvo_decision_test_libs} orvo_test_db_daemons
  LABELS decision unit integration)
target_include_directories(decision_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/db/tests)
orvo_gtest(apb_rest_test
  SOURCES ${orvo_decision_tests_dir}/apb_rest_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/family_client.cpp ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/child_process.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/db/tests/db_test_support.cpp
  LIBS ${orvo_decision_test_libs} orvo_test_db_daemons
  LABELS decision rest integration)
target_include_directories(apb_rest_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api/tests ${CMAKE_CURRENT_SOURCE_DIR}/db/tests)
