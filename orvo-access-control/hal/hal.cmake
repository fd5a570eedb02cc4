# The board abstraction and the board drivers.
set(orvo_hal_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_hal OBJECT
  ${orvo_hal_dir}/hal.cpp
  ${orvo_hal_dir}/hal_routes.cpp
  ${orvo_hal_dir}/self_test.cpp
  ${orvo_hal_dir}/serial_ports.cpp
  ${orvo_hal_dir}/board_paths.cpp
  ${orvo_hal_dir}/orvhw001/gpio_window.cpp
  ${orvo_hal_dir}/orvhw001/board.cpp
  ${orvo_hal_dir}/orvhw002/frames.cpp
  ${orvo_hal_dir}/orvhw002/coproc1_parser.cpp
  ${orvo_hal_dir}/orvhw002/coproc2_parser.cpp
  ${orvo_hal_dir}/orvhw002/reader_ports.cpp
  ${orvo_hal_dir}/orvhw002/coproc_link.cpp
  ${orvo_hal_dir}/orvhw002/can_port.cpp
  ${orvo_hal_dir}/orvhw002/outputs.cpp
  ${orvo_hal_dir}/orvhw002/panel_ui.cpp
  ${orvo_hal_dir}/orvhw002/front_panel.cpp
  ${orvo_hal_dir}/orvhw002/board.cpp
)
target_include_directories(orvo_hal PUBLIC ${orvo_hal_dir}/..)
target_link_libraries(orvo_hal PUBLIC orvo_api orvo_pipe nimbra-api kvr-schedule tul CURL::libcurl Threads::Threads)

include(${orvo_hal_dir}/tests/tests.cmake)
