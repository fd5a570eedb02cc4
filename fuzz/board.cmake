# Both coprocessor parsers of the board, fed arbitrary bytes.
orvo_fuzzer(fuzz_coproc_frames ${CMAKE_CURRENT_LIST_DIR}/coproc_frames_fuzz.cpp)
target_link_libraries(fuzz_coproc_frames PRIVATE orvo_hal orvo_api orvo_pipe nimbra-api mdbp)

# Frames of the field bus through the protocol stack.
orvo_fuzzer(fuzz_trb_frames ${CMAKE_CURRENT_LIST_DIR}/trb_frames_fuzz.cpp)
target_link_libraries(fuzz_trb_frames PRIVATE orvo_fieldbus orvo_hal orvo_api orvo_pipe nimbra-api mdbp)
