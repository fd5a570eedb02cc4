# Member mesh packets: stream splitting and every decoder. The codec has no
# dependencies, so its one source is compiled in directly.
orvo_fuzzer(fuzz_mesh_packet ${CMAKE_CURRENT_LIST_DIR}/mesh_packet_fuzz.cpp
            ${PROJECT_SOURCE_DIR}/kvr-grouptalk/mesh/mesh_packet.cpp)
target_include_directories(fuzz_mesh_packet PRIVATE ${PROJECT_SOURCE_DIR}/kvr-grouptalk)
