# Passages and I/O connections: the rules as tables, the data layer and the
# actions against the real database daemons, the routes over a real server.
set(orvo_access_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_passage_test_libs orvo_access orvo_places orvo_olep orvo_hal orvo_scenario orvo_api orvo_db orvo_db_events orvo_mqtt
    orvo_pipe kvr-schedule tul mdbp nimbra-api)

orvo_gtest(passage_unit_test
  SOURCES ${orvo_access_tests_dir}/passage_unit_test.cpp ${orvo_access_tests_dir}/olep_capture.cpp
  LIBS ${orvo_passage_test_libs}
  LABELS passage unit)
orvo_gtest(passage_db_test
  SOURCES ${orvo_access_tests_dir}/passage_db_test.cpp ${orvo_access_tests_dir}/olep_capture.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/db/tests/db_test_support.cpp
  LIBS ${orvo_passage_test_libs} orvo_test_db_daemons
  LABELS passage unit integration)
target_include_directories(passage_db_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/db/tests)
set(orvo_passage_server_sources
  ${orvo_access_tests_dir}/passage_server.cpp ${orvo_access_tests_dir}/olep_capture.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/family_client.cpp ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/child_process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/db/tests/db_test_support.cpp)
orvo_gtest(passage_rest_test
  SOURCES ${orvo_access_tests_dir}/passage_rest_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/route_catalogue.cpp
          ${orvo_passage_server_sources}
  LIBS ${orvo_passage_test_libs} orvo_test_db_daemons
  LABELS passage rest integration)
orvo_gtest(passage_ws_test
  SOURCES ${orvo_access_tests_dir}/passage_ws_test.cpp ${orvo_passage_server_sources}
  LIBS ${orvo_passage_test_libs} orvo_test_db_daemons
  LABELS passage rest integration)
foreach(t passage_rest_test passage_ws_test)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api/tests ${CMAKE_CURRENT_SOURCE_DIR}/db/tests)
endforeach()
