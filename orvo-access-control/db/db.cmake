# The access data: schema, statement helpers, the search and page builder
# and the entity catalogue.
set(orvo_db_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_db OBJECT
  ${orvo_db_dir}/schema.cpp
  ${orvo_db_dir}/statement.cpp
  ${orvo_db_dir}/page_builder.cpp
  ${orvo_db_dir}/entity_common.cpp
  ${orvo_db_dir}/zone_db.cpp
  ${orvo_db_dir}/user_db.cpp
  ${orvo_db_dir}/badge_db.cpp
  ${orvo_db_dir}/group_db.cpp
  ${orvo_db_dir}/schedule_db.cpp
  ${orvo_db_dir}/camera_db.cpp
  ${orvo_db_dir}/counter_db.cpp
  ${orvo_db_dir}/config_db.cpp
  ${orvo_db_dir}/install_secret_db.cpp
  ${orvo_db_dir}/reader_db.cpp
  ${orvo_db_dir}/passage_db.cpp
  ${orvo_db_dir}/io_connection_db.cpp
)
target_include_directories(orvo_db PUBLIC ${orvo_db_dir})
target_link_libraries(orvo_db PUBLIC orvo_text mdbp tul)

# The cut of incoming texts to their limits, also for the request readers
# that do not need the database.
add_library(orvo_text STATIC ${orvo_db_dir}/text_fit.cpp)
target_include_directories(orvo_text PUBLIC ${orvo_db_dir})
target_link_libraries(orvo_text PUBLIC tul_handles)

orvo_gtest(orvo_db_builder_test
  SOURCES ${orvo_db_dir}/tests/page_builder_test.cpp
  LIBS orvo_db
  LABELS access-data unit)
orvo_gtest(orvo_db_text_fit_test
  SOURCES ${orvo_db_dir}/tests/text_fit_test.cpp
  LIBS orvo_text
  LABELS access-data unit)
orvo_gtest(orvo_db_schema_test
  SOURCES ${orvo_db_dir}/tests/schema_test.cpp
  LIBS orvo_db orvo_test_db
  LABELS access-data unit integration)
orvo_gtest(orvo_db_query_plan_test
  SOURCES ${orvo_db_dir}/tests/query_plan_test.cpp
  LIBS orvo_db orvo_test_db
  LABELS access-data unit integration)
orvo_gtest(orvo_db_entity_test
  SOURCES ${orvo_db_dir}/tests/entity_round_trip_test.cpp ${orvo_db_dir}/tests/entity_rules_test.cpp
          ${orvo_db_dir}/tests/page_query_test.cpp
  LIBS orvo_db orvo_test_db
  LABELS access-data unit integration)
orvo_gtest(orvo_db_user_page_test
  SOURCES ${orvo_db_dir}/tests/user_page_test.cpp
  LIBS orvo_db orvo_test_db
  LABELS access-data unit integration)
