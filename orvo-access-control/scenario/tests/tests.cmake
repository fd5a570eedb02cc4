# The comparison and logic tables; the family over the real server and
# database daemons; the engine's runs over the real database.
set(orvo_scenario_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_scenario_unit_libs orvo_scenario orvo_api orvo_db orvo_test_support tul mdbp)

orvo_gtest(scenario_logic_test
  SOURCES ${orvo_scenario_tests_dir}/scenario_logic_test.cpp
  LIBS ${orvo_scenario_unit_libs}
  LABELS unit scenario)

set(orvo_scenario_server_sources ${orvo_scenario_tests_dir}/scenario_server.cpp)
set(orvo_scenario_server_libs orvo_scenario orvo_api orvo_db orvo_db_events orvo_test_clients orvo_test_db)
orvo_gtest(scenario_rest_test
  SOURCES ${orvo_scenario_tests_dir}/scenario_rest_test.cpp ${orvo_scenario_server_sources}
  LIBS ${orvo_scenario_server_libs}
  LABELS integration rest scenario)
orvo_gtest(scenario_engine_test
  SOURCES ${orvo_scenario_tests_dir}/scenario_engine_test.cpp ${orvo_scenario_server_sources}
  LIBS ${orvo_scenario_server_libs}
  LABELS integration concurrency scenario)
orvo_gtest(scenario_passages_test
  SOURCES ${orvo_scenario_tests_dir}/scenario_passages_test.cpp ${orvo_scenario_server_sources}
  LIBS orvo_access orvo_places orvo_olep orvo_system orvo_hal orvo_mqtt orvo_pipe kvr-schedule nimbra-api
       ${orvo_scenario_server_libs} orvo_test_olep_capture
  LABELS integration passage scenario)
