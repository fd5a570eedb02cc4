# The reader framework and the reader drivers.
set(orvo_readers_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_readers OBJECT
  ${orvo_readers_dir}/readers.cpp
  ${orvo_readers_dir}/reader_family.cpp
  ${orvo_readers_dir}/port_codes.cpp
  ${orvo_readers_dir}/builtin_readers.cpp
  ${orvo_readers_dir}/http_readers.cpp
  ${orvo_readers_dir}/trb_readers.cpp
  ${orvo_readers_dir}/nedap_protocol.cpp
  ${orvo_readers_dir}/nedap_reader.cpp
  ${orvo_readers_dir}/barcode_protocol.cpp
  ${orvo_readers_dir}/parkare_reader.cpp
  ${orvo_readers_dir}/newland_reader.cpp
)
target_include_directories(orvo_readers PUBLIC ${orvo_readers_dir}/..)
target_link_libraries(orvo_readers PUBLIC orvo_access orvo_db orvo_api orvo_db_events orvo_olep orvo_hal kvr-schedule tul mdbp)

include(${orvo_readers_dir}/tests/tests.cmake)
