# Zones, schedules, cameras and counters: their JSON forms, the standard
# families and the routes beyond them, and their database-event reactions.
set(orvo_places_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_places OBJECT
  ${orvo_places_dir}/places_json.cpp
  ${orvo_places_dir}/schedule_periods.cpp
  ${orvo_places_dir}/zone_api.cpp
  ${orvo_places_dir}/schedule_api.cpp
  ${orvo_places_dir}/camera_api.cpp
  ${orvo_places_dir}/counter_api.cpp
  ${orvo_places_dir}/places.cpp
)
target_include_directories(orvo_places PUBLIC ${orvo_places_dir} ${orvo_places_dir}/..)
target_link_libraries(orvo_places PUBLIC orvo_db orvo_api kvr-schedule tul mdbp)

include(${orvo_places_dir}/tests/tests.cmake)
