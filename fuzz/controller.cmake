# The controller's REST bodies, its page queries, schedules and user QR
# codes, each read by the parts the daemon runs.
set(orvo_api_fuzz_libs orvo_decision orvo_people orvo_auth orvo_modules orvo_readers orvo_access orvo_places
    orvo_olep orvo_system orvo_hal orvo_scenario orvo_ticket orvo_api orvo_db orvo_db_events orvo_mqtt orvo_pipe kvr-schedule
    tul mdbp nimbra-api)
orvo_fuzzer(fuzz_rest_bodies ${CMAKE_CURRENT_LIST_DIR}/rest_bodies_fuzz.cpp)
target_link_libraries(fuzz_rest_bodies PRIVATE ${orvo_api_fuzz_libs})
pkg_check_modules(FUZZ_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
orvo_fuzzer(fuzz_page_query ${CMAKE_CURRENT_LIST_DIR}/page_query_fuzz.cpp)
target_link_libraries(fuzz_page_query PRIVATE ${orvo_api_fuzz_libs} PkgConfig::FUZZ_SQLITE3)
orvo_fuzzer(fuzz_schedule_json ${CMAKE_CURRENT_LIST_DIR}/schedule_json_fuzz.cpp)
target_link_libraries(fuzz_schedule_json PRIVATE ${orvo_api_fuzz_libs})
orvo_fuzzer(fuzz_user_qr ${CMAKE_CURRENT_LIST_DIR}/user_qr_fuzz.cpp)
target_link_libraries(fuzz_user_qr PRIVATE ${orvo_api_fuzz_libs})

# The configuration readers of the three daemons and the system settings
# store. Each daemon's reader is one source without further dependencies.
orvo_fuzzer(fuzz_config_files ${CMAKE_CURRENT_LIST_DIR}/config_files_fuzz.cpp
            ${PROJECT_SOURCE_DIR}/orvo-access-control/core/startup.cpp
            ${PROJECT_SOURCE_DIR}/libtul/uci/uci_store.cpp
            ${PROJECT_SOURCE_DIR}/kvr-distridb/core/config.cpp
            ${PROJECT_SOURCE_DIR}/kvr-grouptalk/core/config.cpp)
target_include_directories(fuzz_config_files PRIVATE ${PROJECT_SOURCE_DIR}/orvo-access-control
                           ${PROJECT_SOURCE_DIR}/kvr-distridb ${PROJECT_SOURCE_DIR}/kvr-grouptalk)
target_link_libraries(fuzz_config_files PRIVATE orvo_text nimbra-api)

# The board's identity partitions.
orvo_fuzzer(fuzz_identity_image ${CMAKE_CURRENT_LIST_DIR}/identity_image_fuzz.cpp)
target_link_libraries(fuzz_identity_image PRIVATE nimbra-api)

# Ticket codes as scanners read them, and the status reports of the ticket
# printer.
orvo_fuzzer(fuzz_ticket_code ${CMAKE_CURRENT_LIST_DIR}/ticket_code_fuzz.cpp)
target_link_libraries(fuzz_ticket_code PRIVATE ${orvo_api_fuzz_libs})
orvo_fuzzer(fuzz_printer_status ${CMAKE_CURRENT_LIST_DIR}/printer_status_fuzz.cpp)
target_link_libraries(fuzz_printer_status PRIVATE orvo_printer_status)
