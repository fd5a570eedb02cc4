# Passages and I/O connections: the rules as tables, the data layer and the
# actions against the real database daemons, the routes over a real server.
set(orvo_access_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_passage_test_libs orvo_access orvo_places orvo_olep orvo_system orvo_hal orvo_scenario orvo_api orvo_db orvo_db_events orvo_mqtt
    orvo_pipe kvr-schedule tul mdbp nimbra-api)

orvo_gtest(passage_unit_test
  SOURCES ${orvo_access_tests_dir}/passage_unit_test.cpp
  LIBS ${orvo_passage_test_libs} orvo_test_olep_capture
  LABELS passage unit)
orvo_gtest(passage_db_test
  SOURCES ${orvo_access_tests_dir}/passage_db_test.cpp
  LIBS ${orvo_passage_test_libs} orvo_test_olep_capture orvo_test_db
  LABELS passage unit integration)
set(orvo_passage_server_sources ${orvo_access_tests_dir}/passage_server.cpp)
orvo_gtest(passage_rest_test
  SOURCES ${orvo_access_tests_dir}/passage_rest_test.cpp ${orvo_passage_server_sources}
  LIBS ${orvo_passage_test_libs} orvo_test_route_catalogue orvo_test_olep_capture orvo_test_clients orvo_test_db
  LABELS passage rest integration)
orvo_gtest(passage_ws_test
  SOURCES ${orvo_access_tests_dir}/passage_ws_test.cpp ${orvo_passage_server_sources}
  LIBS ${orvo_passage_test_libs} orvo_test_olep_capture orvo_test_clients orvo_test_db
  LABELS passage rest integration)
