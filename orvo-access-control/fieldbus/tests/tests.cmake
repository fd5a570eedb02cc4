# The protocol stack against hand-written frames; the remote I/O modules
# over the real database daemons.
set(orvo_fieldbus_tests_dir ${CMAKE_CURRENT_LIST_DIR})
orvo_gtest(fieldbus_trb_test
  SOURCES ${orvo_fieldbus_tests_dir}/trb_frames_test.cpp
  LIBS orvo_fieldbus orvo_hal orvo_api orvo_pipe orvo_test_support nimbra-api
  LABELS unit fieldbus)
orvo_gtest(fieldbus_rem_test
  SOURCES ${orvo_fieldbus_tests_dir}/rem_test.cpp
  LIBS orvo_fieldbus orvo_db orvo_hal orvo_api orvo_pipe orvo_db_events orvo_test_db nimbra-api
  LABELS integration fieldbus)
