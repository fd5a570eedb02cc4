# The board abstraction and the board drivers.
set(orvo_hal_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_hal OBJECT
  ${orvo_hal_dir}/hal.cpp
)
target_include_directories(orvo_hal PUBLIC ${orvo_hal_dir}/..)
target_link_libraries(orvo_hal PUBLIC nimbra-api tul Threads::Threads)
