# The comparison and logic tables; the family over the real server and
# database daemons; the engine's runs over the real database.
set(orvo_scenario_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_scenario_unit_libs orvo_scenario orvo_api orvo_db orvo_test_support tul mdbp)

orvo_gtest(scenario_logic_test
  SOURCES ${orvo_scenario_tests_dir}/scenario_logic_test.cpp
  LIBS ${orvo_scenario_unit_libs}
  LABELS unit scenario)
