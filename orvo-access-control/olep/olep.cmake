# Module eventing over the local broker, with the system commands it
# carries out.
set(orvo_olep_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_olep OBJECT
  ${orvo_olep_dir}/olep.cpp
  ${orvo_olep_dir}/olep_send.cpp
  ${orvo_olep_dir}/olep_outbox.cpp
  ${orvo_olep_dir}/olep_dispatch.cpp
  ${orvo_olep_dir}/olep_output.cpp
  ${orvo_olep_dir}/olep_io_cache.cpp
  ${orvo_olep_dir}/olep_database.cpp
  ${orvo_olep_dir}/olep_heartbeat.cpp
  ${orvo_olep_dir}/olep_routes.cpp
)
target_include_directories(orvo_olep PUBLIC ${orvo_olep_dir}/..)
target_link_libraries(orvo_olep PUBLIC orvo_fieldbus orvo_system orvo_pipe orvo_mqtt orvo_db orvo_api tul mdbp Threads::Threads)

include(${orvo_olep_dir}/tests/tests.cmake)
