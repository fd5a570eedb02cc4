# Module eventing messages: any topic and payload through the handling of
# the receive dispatcher.
orvo_fuzzer(fuzz_olep_message ${CMAKE_CURRENT_LIST_DIR}/olep_message_fuzz.cpp)
target_link_libraries(fuzz_olep_message PRIVATE orvo_olep orvo_system orvo_hal orvo_api orvo_db orvo_db_events orvo_mqtt
                      orvo_pipe kvr-schedule mdbp nimbra-api)
