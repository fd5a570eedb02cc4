# The field bus protocol stack and the remote I/O modules. A static
# library: the module eventing and the I/O connections call into it, and the
# objects it needs of the data layer, the API and the board layer are those
# every user of it links already.
set(orvo_fieldbus_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_fieldbus STATIC
  ${orvo_fieldbus_dir}/trb_l2.cpp
  ${orvo_fieldbus_dir}/trb.cpp
  ${orvo_fieldbus_dir}/rem_db.cpp
  ${orvo_fieldbus_dir}/rem.cpp
  ${orvo_fieldbus_dir}/rem_api.cpp
)
target_include_directories(orvo_fieldbus PUBLIC ${orvo_fieldbus_dir}/..)
target_link_libraries(orvo_fieldbus PUBLIC tul mdbp PkgConfig::JSONC Threads::Threads)

include(${orvo_fieldbus_dir}/tests/tests.cmake)
