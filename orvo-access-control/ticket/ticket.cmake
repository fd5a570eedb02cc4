# Ticket templates and tickets: their data and JSON forms, issuing and
# scanning, plate tickets, QR symbols, the REST routes and what the access
# decisions ask of them.
set(orvo_ticket_dir ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegen)
find_package(OpenSSL REQUIRED)
add_library(orvo_ticket OBJECT
  ${orvo_ticket_dir}/ticket_db.cpp
  ${orvo_ticket_dir}/ticket_core.cpp
  ${orvo_ticket_dir}/ticket_json.cpp
  ${orvo_ticket_dir}/ticket_scan.cpp
  ${orvo_ticket_dir}/ticket_anpr.cpp
  ${orvo_ticket_dir}/ticket_qr.cpp
  ${orvo_ticket_dir}/ticket_api.cpp
  ${orvo_ticket_dir}/tickets.cpp
)
target_include_directories(orvo_ticket PUBLIC ${orvo_ticket_dir}/..)
target_link_libraries(orvo_ticket PUBLIC orvo_db orvo_api orvo_access orvo_readers orvo_db_events tul mdbp
                      PkgConfig::QRCODEGEN OpenSSL::Crypto)

include(${orvo_ticket_dir}/tests/tests.cmake)
