# Ticket printers: their rows and state, the USB devices and the Sanei SK1
# driver, the printed layout, print requests and jobs, and their routes.
set(orvo_printer_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_printer_status OBJECT ${orvo_printer_dir}/sk1_status.cpp)
target_include_directories(orvo_printer_status PUBLIC ${orvo_printer_dir}/..)
target_link_libraries(orvo_printer_status PUBLIC tul)

add_library(orvo_printer OBJECT
  ${orvo_printer_dir}/printer_db.cpp
  ${orvo_printer_dir}/printer_device.cpp
  ${orvo_printer_dir}/sanei_sk1.cpp
  ${orvo_printer_dir}/printer_layout.cpp
  ${orvo_printer_dir}/printer_job.cpp
  ${orvo_printer_dir}/printer_api.cpp
)
target_include_directories(orvo_printer PUBLIC ${orvo_printer_dir}/..)
target_link_libraries(orvo_printer PUBLIC orvo_printer_status orvo_ticket orvo_db orvo_api orvo_olep orvo_db_events
                      tul mdbp Threads::Threads)

include(${orvo_printer_dir}/tests/tests.cmake)
