# Passages, I/O connections, the schedule loop and the event log.
set(orvo_access_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_access OBJECT
  ${orvo_access_dir}/schedules.cpp
  ${orvo_access_dir}/eventlog.cpp
  ${orvo_access_dir}/eventlog_queue.cpp
  ${orvo_access_dir}/log_api.cpp
  ${orvo_access_dir}/passages.cpp
  ${orvo_access_dir}/passages_state.cpp
  ${orvo_access_dir}/passages_json.cpp
  ${orvo_access_dir}/passages_api.cpp
  ${orvo_access_dir}/io_connections.cpp
  ${orvo_access_dir}/io_connections_api.cpp
)
target_include_directories(orvo_access PUBLIC ${orvo_access_dir}/..)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(orvo_access PUBLIC orvo_db orvo_api orvo_db_events orvo_olep orvo_hal orvo_scenario kvr-schedule tul mdbp
                      PRIVATE PkgConfig::SQLITE3)

include(${orvo_access_dir}/tests/tests.cmake)
include(${orvo_access_dir}/tests/eventlog_tests.cmake)

# The code-to-decision pipeline and anti-passback, apart from orvo_access
# because they call the reader framework and the user QR codes.
add_library(orvo_decision OBJECT
  ${orvo_access_dir}/decision.cpp
  ${orvo_access_dir}/decision_identify.cpp
  ${orvo_access_dir}/apb.cpp
  ${orvo_access_dir}/apb_api.cpp
)
target_include_directories(orvo_decision PUBLIC ${orvo_access_dir}/..)
target_link_libraries(orvo_decision PUBLIC orvo_access orvo_people orvo_readers orvo_db orvo_api orvo_hal orvo_scenario
                      kvr-schedule tul mdbp)
include(${orvo_access_dir}/tests/decision_tests.cmake)
