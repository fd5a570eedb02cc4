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

set(orvo_people_test_support
  ${orvo_people_dir}/tests/people_server.cpp
  ${orvo_people_dir}/../api/tests/family_client.cpp
  ${orvo_people_dir}/../api/tests/child_process.cpp
  ${orvo_people_dir}/../db/tests/db_test_support.cpp)
orvo_gtest(orvo_people_rest_test
  SOURCES ${orvo_people_dir}/tests/people_family_test.cpp ${orvo_people_dir}/tests/people_rules_test.cpp
          ${orvo_people_dir}/tests/people_ws_test.cpp ${orvo_people_test_support}
  LIBS orvo_people orvo_db orvo_api orvo_db_events orvo_test_db_daemons
  LABELS rest access-data integration)
target_include_directories(orvo_people_rest_test PRIVATE ${orvo_people_dir}/../api/tests ${orvo_people_dir}/../db/tests)
orvo_gtest(orvo_people_qr_test
  SOURCES ${orvo_people_dir}/tests/user_qr_test.cpp ${orvo_people_dir}/tests/user_autopurge_test.cpp
          ${orvo_people_test_support}
  LIBS orvo_people orvo_db orvo_api orvo_db_events orvo_test_db_daemons
  LABELS access-data integration)
target_include_directories(orvo_people_qr_test PRIVATE ${orvo_people_dir}/../api/tests ${orvo_people_dir}/../db/tests)
