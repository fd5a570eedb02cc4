# The meta database and the group members.
add_library(distridb_meta OBJECT
  ${CMAKE_CURRENT_SOURCE_DIR}/db/meta_db.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/members/reply_gate.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/members/member_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dbtalk/receive_worker.cpp
)
target_link_libraries(distridb_meta PUBLIC distridb_sql)

# Object libraries hand their objects only to targets that link them
# directly, so the ones below distridb_meta are named too.
orvo_gtest(distridb_meta_db_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/meta_db_test.cpp
  LIBS distridb_meta distridb_sql mdbp_objects tul
  LABELS unit db)

orvo_gtest(distridb_member_service_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/member_service_test.cpp
  LIBS distridb_meta distridb_sql mdbp_objects tul
  LABELS unit db)
