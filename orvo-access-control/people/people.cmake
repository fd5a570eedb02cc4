# Users, badges and access groups over REST and WebSocket, with the user QR
# code and the purge of expired temporary users.
set(orvo_people_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_people OBJECT
  ${orvo_people_dir}/user_qr.cpp
  ${orvo_people_dir}/people_json.cpp
  ${orvo_people_dir}/user_family.cpp
  ${orvo_people_dir}/badge_family.cpp
  ${orvo_people_dir}/group_family.cpp
  ${orvo_people_dir}/people_routes.cpp
  ${orvo_people_dir}/user_autopurge.cpp
)
target_include_directories(orvo_people PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(orvo_people PUBLIC orvo_db orvo_api orvo_db_events tul mdbp OpenSSL::Crypto)

set(orvo_people_test_support ${orvo_people_dir}/tests/people_server.cpp)
orvo_gtest(orvo_people_rest_test
  SOURCES ${orvo_people_dir}/tests/people_family_test.cpp ${orvo_people_dir}/tests/people_rules_test.cpp
          ${orvo_people_dir}/tests/people_ws_test.cpp ${orvo_people_test_support}
  LIBS orvo_people orvo_db orvo_api orvo_db_events orvo_test_clients orvo_test_db
  LABELS rest access-data integration)
orvo_gtest(orvo_people_qr_test
  SOURCES ${orvo_people_dir}/tests/user_qr_test.cpp ${orvo_people_dir}/tests/user_autopurge_test.cpp
          ${orvo_people_test_support}
  LIBS orvo_people orvo_db orvo_api orvo_db_events orvo_test_clients orvo_test_db
  LABELS access-data integration)
