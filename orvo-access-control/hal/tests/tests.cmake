# The board layer over pseudo-terminals laid out as the board simulator does.
set(orvo_hal_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_hal_test_libs orvo_hal orvo_api orvo_pipe nimbra-api tul mdbp orvo_test_board)

orvo_gtest(hal_frames_test
  SOURCES ${orvo_hal_tests_dir}/frames_test.cpp ${orvo_hal_tests_dir}/parsers_test.cpp
  LIBS ${orvo_hal_test_libs}
  LABELS unit board)

orvo_gtest(hal_board_test
  SOURCES ${orvo_hal_tests_dir}/board_test.cpp ${orvo_hal_tests_dir}/serial_test.cpp
          ${orvo_hal_tests_dir}/hal_test.cpp
  LIBS ${orvo_hal_test_libs} orvo_test_clients
  LABELS unit board)
add_dependencies(hal_board_test nb-identity)

orvo_gtest(hal_can_shutdown_test
  SOURCES ${orvo_hal_tests_dir}/can_shutdown_test.cpp
  LIBS ${orvo_hal_test_libs}
  LABELS unit board concurrency)

orvo_gtest(hal_panel_ui_test
  SOURCES ${orvo_hal_tests_dir}/panel_ui_test.cpp
  LIBS ${orvo_hal_test_libs}
  LABELS unit frontpanel)

# Real threads and a real clock: holds of 3 and 5 s.
orvo_gtest(hal_front_panel_test
  SOURCES ${orvo_hal_tests_dir}/front_panel_test.cpp
  LIBS ${orvo_hal_test_libs}
  LABELS unit board frontpanel)
add_dependencies(hal_front_panel_test nb-identity)

orvo_gtest(hal_orvhw001_test
  SOURCES ${orvo_hal_tests_dir}/orvhw001_test.cpp
  LIBS ${orvo_hal_test_libs} kvr-schedule
  LABELS unit board orvhw001)
