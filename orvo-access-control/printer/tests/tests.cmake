# The printer driver without a printer, and printing through the printer
# simulator over the real database daemons.
set(orvo_printer_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_printer_test_libs orvo_printer orvo_printer_status orvo_ticket orvo_decision orvo_readers orvo_people
    orvo_access orvo_places orvo_olep orvo_system orvo_hal orvo_scenario orvo_api orvo_db orvo_db_events orvo_mqtt
    orvo_pipe kvr-schedule tul mdbp nimbra-api)

orvo_gtest(printer_unit_test
  SOURCES ${orvo_printer_tests_dir}/printer_unit_test.cpp
  LIBS ${orvo_printer_test_libs} orvo_test_support
  LABELS unit printer)

orvo_gtest(printer_print_test
  SOURCES ${orvo_printer_tests_dir}/printer_print_test.cpp
  LIBS ${orvo_printer_test_libs} orvo_test_db
  LABELS integration printer ticket)
add_dependencies(printer_print_test sk1sim)
