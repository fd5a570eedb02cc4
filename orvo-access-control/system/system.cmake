# The system commands (clock, time zone, reboot, restart), the settings
# store they write and the update state left by an update.
set(orvo_system_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_system OBJECT
  ${orvo_system_dir}/system_commands.cpp
  ${orvo_system_dir}/ota_state.cpp
  ${orvo_system_dir}/system_paths.cpp
  ${orvo_system_dir}/system_clock.cpp
)
target_include_directories(orvo_system PUBLIC ${orvo_system_dir}/..)
target_link_libraries(orvo_system PUBLIC orvo_text tul tul_uci)

# The system endpoints, over the access data and the update packages.
add_library(orvo_system_routes OBJECT
  ${orvo_system_dir}/manual_ota.cpp
  ${orvo_system_dir}/system_routes.cpp
  ${orvo_system_dir}/update_status.cpp
)
target_include_directories(orvo_system_routes PUBLIC ${orvo_system_dir}/..)
target_link_libraries(orvo_system_routes PUBLIC orvo_system orvo_db orvo_api orvo_hal kvr-schedule tul mdbp)

# Against files of the test's own and recording stand-ins for the programs,
# with the module eventing tests' stand-ins.
orvo_gtest(system_commands_test
  SOURCES ${orvo_system_dir}/tests/system_commands_test.cpp
  LIBS orvo_system orvo_olep orvo_hal orvo_api orvo_db orvo_db_events orvo_mqtt orvo_pipe orvo_text
       kvr-schedule tul mdbp nimbra-api orvo_test_support
  LABELS olep unit system)
target_include_directories(system_commands_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/olep/tests)

# The endpoints over the real HTTP server and database daemons, curl as the
# client, packages signed with the openssl command, the update daemon's state
# file written by the update daemon's own code.
orvo_gtest(system_routes_test
  SOURCES ${orvo_system_dir}/tests/system_routes_test.cpp
  LIBS orvo_system_routes orvo_system orvo_db orvo_api orvo_db_events orvo_test_db orvo_test_support
       orvo_text orvo_hal orvo_pipe otad kvr-schedule tul mdbp nimbra-api
  LABELS integration system ota backup)
target_include_directories(system_routes_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/olep/tests)
