# The group messaging daemon's stores, the system topics of its local
# clients and what members send inside mesh packets.
foreach(name broker_stores system_topics mesh_payloads)
  orvo_fuzzer(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp)
  target_link_libraries(fuzz_${name} PRIVATE grouptalk_core grouptalk_mqtt)
endforeach()
