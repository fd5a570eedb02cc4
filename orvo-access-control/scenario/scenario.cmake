# Scenarios: the model with its JSON forms, the table, the REST and
# WebSocket family, and the engine behind the hooks the other parts call.
set(orvo_scenario_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_scenario OBJECT
  ${orvo_scenario_dir}/scenario_model.cpp
  ${orvo_scenario_dir}/scenario_db.cpp
  ${orvo_scenario_dir}/scenario_api.cpp
  ${orvo_scenario_dir}/scenario_eval.cpp
  ${orvo_scenario_dir}/scenario_params.cpp
  ${orvo_scenario_dir}/scenario_commands.cpp
  ${orvo_scenario_dir}/scenario_engine.cpp
  ${orvo_scenario_dir}/scenario.cpp
)
target_include_directories(orvo_scenario PUBLIC ${orvo_scenario_dir}/.. ${orvo_scenario_dir})
target_link_libraries(orvo_scenario PUBLIC orvo_db orvo_api tul mdbp Threads::Threads)

include(${orvo_scenario_dir}/tests/tests.cmake)
