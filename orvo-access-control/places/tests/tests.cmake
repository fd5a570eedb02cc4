# Route behaviour over the real server and database daemons, and the
# schedule loop of the daemon.
set(orvo_places_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_places_test_sources
  ${orvo_places_tests_dir}/places_server.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/family_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/child_process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/db/tests/db_test_support.cpp)
set(orvo_places_test_libs orvo_places orvo_db orvo_api orvo_db_events orvo_test_db_daemons)

orvo_gtest(places_rest_test
  SOURCES ${orvo_places_tests_dir}/places_family_test.cpp ${orvo_places_tests_dir}/places_rules_test.cpp
          ${orvo_places_test_sources}
  LIBS ${orvo_places_test_libs}
  LABELS integration rest access-data)
orvo_gtest(places_ws_test
  SOURCES ${orvo_places_tests_dir}/places_ws_test.cpp ${orvo_places_test_sources}
  LIBS ${orvo_places_test_libs}
  LABELS integration rest)
foreach(t places_rest_test places_ws_test)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api/tests ${CMAKE_CURRENT_SOURCE_DIR}/db/tests)
endforeach()

orvo_gtest(places_schedules_test
  SOURCES ${orvo_places_tests_dir}/schedules_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/access/schedules.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/db/tests/db_test_support.cpp
  LIBS ${orvo_places_test_libs}
  LABELS integration access-data)
target_include_directories(places_schedules_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/db/tests)
