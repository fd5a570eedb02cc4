# Tickets without a database, over the real database daemons, and the QR
# picture writer the end-to-end scripts use.
set(orvo_ticket_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(orvo_ticket_test_libs orvo_ticket orvo_decision orvo_readers orvo_people orvo_access orvo_places orvo_olep
    orvo_system orvo_hal orvo_scenario orvo_api orvo_db orvo_db_events orvo_mqtt orvo_pipe kvr-schedule tul mdbp
    nimbra-api)

add_executable(ticket_qr_pbm ${orvo_ticket_tests_dir}/ticket_qr_pbm.cpp ${orvo_ticket_tests_dir}/qr_pbm.cpp
               ${orvo_ticket_dir}/ticket_qr.cpp)
target_include_directories(ticket_qr_pbm PRIVATE ${orvo_ticket_dir}/..)
target_link_libraries(ticket_qr_pbm PRIVATE tul PkgConfig::QRCODEGEN)

orvo_gtest(ticket_unit_test
  SOURCES ${orvo_ticket_tests_dir}/ticket_unit_test.cpp ${orvo_ticket_tests_dir}/qr_pbm.cpp
  LIBS ${orvo_ticket_test_libs}
  LABELS unit ticket)

orvo_gtest(ticket_anpr_test
  SOURCES ${orvo_ticket_tests_dir}/ticket_anpr_test.cpp
  LIBS ${orvo_ticket_test_libs} orvo_test_db
  LABELS integration ticket access-data)
