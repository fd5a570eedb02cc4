# The log database and the log traffic on the DBTALK topics.
add_library(distridb_log OBJECT
  db/log_db.cpp
  dbtalk/log_traffic.cpp
)
target_link_libraries(distridb_log PUBLIC distridb_sql)

# Object libraries hand their objects only to direct users, so the tests
# name the ones below this one too.
orvo_gtest(distridb_log_db_test
  SOURCES tests/log_db_test.cpp
  LIBS distridb_log distridb_sql mdbp_objects tul
  LABELS unit db)
orvo_gtest(distridb_log_traffic_test
  SOURCES tests/log_traffic_test.cpp
  LIBS distridb_log distridb_sql mdbp_objects tul
  LABELS unit db)
