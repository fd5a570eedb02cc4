# The reader framework and the reader drivers.
set(orvo_readers_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_readers OBJECT
  ${orvo_readers_dir}/readers.cpp
)
target_include_directories(orvo_readers PUBLIC ${orvo_readers_dir}/..)
target_link_libraries(orvo_readers PUBLIC orvo_db orvo_api tul mdbp)
