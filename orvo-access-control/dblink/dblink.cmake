# The database link and the reactions to database events, an object library
# so that its tests build the same objects.
set(orvo_dblink_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_db_events OBJECT
  ${orvo_dblink_dir}/db_link.cpp
  ${orvo_dblink_dir}/db_worker.cpp
  ${orvo_dblink_dir}/db_events.cpp
  ${orvo_dblink_dir}/members.cpp
  ${orvo_dblink_dir}/reset_thread.cpp
)
target_include_directories(orvo_db_events PUBLIC ${orvo_dblink_dir}/..)
target_link_libraries(orvo_db_events PUBLIC tul kvr-schedule mdbp Threads::Threads)

orvo_gtest(dblink_db_events_test
  SOURCES ${orvo_dblink_dir}/tests/db_events_test.cpp
  LIBS orvo_db_events orvo_test_support
  LABELS unit access-data concurrency)

orvo_gtest(dblink_members_test
  SOURCES ${orvo_dblink_dir}/tests/members_test.cpp
  LIBS orvo_db_events orvo_test_support
  LABELS unit access-data)

orvo_gtest(dblink_reset_thread_test
  SOURCES ${orvo_dblink_dir}/tests/reset_thread_test.cpp
  LIBS orvo_db_events orvo_test_support
  LABELS unit access-data concurrency)

orvo_gtest(dblink_port_test
  SOURCES ${orvo_dblink_dir}/tests/db_link_port_test.cpp
  LIBS orvo_db_events orvo_test_support
  LABELS unit access-data)

# The link against the real database daemons: a probe program of the link
# and its reactions, driven by a script that starts and stops the daemons.
add_executable(dblink_probe ${orvo_dblink_dir}/tests/db_link_probe.cpp)
target_link_libraries(dblink_probe PRIVATE orvo_db_events)
orvo_script_test(dblink_db_link
  COMMAND /usr/bin/python3 ${orvo_dblink_dir}/tests/db_link_test.py
  LABELS integration access-data
  TIMEOUT 120)
