# Route behaviour over the real server and database daemons, and the
# schedule loop of the daemon.
set(orvo_places_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_places_test_sources ${orvo_places_tests_dir}/places_server.cpp)
set(orvo_places_test_libs orvo_places orvo_db orvo_api orvo_db_events orvo_test_clients orvo_test_db)

orvo_gtest(places_rest_test
  SOURCES ${orvo_places_tests_dir}/places_family_test.cpp ${orvo_places_tests_dir}/places_rules_test.cpp
          ${orvo_places_test_sources}
  LIBS ${orvo_places_test_libs}
  LABELS integration rest access-data)
orvo_gtest(places_ws_test
  SOURCES ${orvo_places_tests_dir}/places_ws_test.cpp ${orvo_places_test_sources}
  LIBS ${orvo_places_test_libs}
  LABELS integration rest)

orvo_gtest(places_schedules_test
  SOURCES ${orvo_places_tests_dir}/schedules_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/access/schedules.cpp
  LIBS ${orvo_places_test_libs}
  LABELS integration access-data)
