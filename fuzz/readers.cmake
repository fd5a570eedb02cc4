# The reader drivers' inputs: codes from the board's reader ports, the
# bodies HTTP readers and cameras post, and the serial and network byte
# streams of the long-range readers and the barcode scanners.
set(orvo_reader_fuzz_libs orvo_readers orvo_access orvo_places orvo_olep orvo_system orvo_hal orvo_scenario orvo_api orvo_db
    orvo_db_events orvo_mqtt orvo_pipe kvr-schedule tul mdbp nimbra-api)
orvo_fuzzer(fuzz_reader_port_codes ${CMAKE_CURRENT_LIST_DIR}/reader_port_codes_fuzz.cpp)
target_link_libraries(fuzz_reader_port_codes PRIVATE ${orvo_reader_fuzz_libs})
orvo_fuzzer(fuzz_reader_http ${CMAKE_CURRENT_LIST_DIR}/reader_http_fuzz.cpp)
target_link_libraries(fuzz_reader_http PRIVATE ${orvo_reader_fuzz_libs})
orvo_fuzzer(fuzz_reader_nedap ${CMAKE_CURRENT_LIST_DIR}/reader_nedap_fuzz.cpp)
target_link_libraries(fuzz_reader_nedap PRIVATE ${orvo_reader_fuzz_libs})
orvo_fuzzer(fuzz_reader_barcodes ${CMAKE_CURRENT_LIST_DIR}/reader_barcodes_fuzz.cpp)
target_link_libraries(fuzz_reader_barcodes PRIVATE ${orvo_reader_fuzz_libs})
