# Module eventing over the local broker.
set(orvo_olep_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_olep OBJECT
  ${orvo_olep_dir}/olep.cpp
  ${orvo_olep_dir}/olep_send.cpp
)
target_include_directories(orvo_olep PUBLIC ${orvo_olep_dir}/..)
target_link_libraries(orvo_olep PUBLIC orvo_pipe orvo_mqtt tul mdbp Threads::Threads)
