# The system commands (clock, time zone, reboot, restart), the settings
# store they write and the update state left by an update.
set(orvo_system_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_system OBJECT
  ${orvo_system_dir}/system_commands.cpp
  ${orvo_system_dir}/ota_state.cpp
)
target_include_directories(orvo_system PUBLIC ${orvo_system_dir}/..)
target_link_libraries(orvo_system PUBLIC orvo_text tul tul_uci)

# Against files of the test's own and recording stand-ins for the programs,
# with the module eventing tests' stand-ins.
orvo_gtest(system_commands_test
  SOURCES ${orvo_system_dir}/tests/system_commands_test.cpp
  LIBS orvo_system orvo_olep orvo_hal orvo_api orvo_db orvo_db_events orvo_mqtt orvo_pipe orvo_text
       kvr-schedule tul mdbp nimbra-api orvo_test_support
  LABELS olep unit)
target_include_directories(system_commands_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/olep/tests)
