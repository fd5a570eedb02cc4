# The network manager's scan replies and the camera proxy's inputs.
orvo_fuzzer(fuzz_wlan_scan ${CMAKE_CURRENT_LIST_DIR}/wlan_scan_fuzz.cpp)
target_link_libraries(fuzz_wlan_scan PRIVATE netman)
orvo_fuzzer(fuzz_alias_request ${CMAKE_CURRENT_LIST_DIR}/alias_request_fuzz.cpp)
target_link_libraries(fuzz_alias_request PRIVATE aliasproxy)
