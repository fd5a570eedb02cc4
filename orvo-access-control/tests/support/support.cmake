# What the daemon's tests share, as libraries a test links: the database
# daemons of a test's own and the data helpers over them, the REST and
# WebSocket clients with the child processes they run, the board on
# pseudo-terminals, the capture of module messages, a broker of the test's
# own, the log read back from a file.
set(orvo_test_support_dir ${CMAKE_CURRENT_LIST_DIR})

# Headers only: the log capture and the shared temporary directory.
add_library(orvo_test_support INTERFACE)
target_include_directories(orvo_test_support INTERFACE ${orvo_test_support_dir})
target_link_libraries(orvo_test_support INTERFACE orvo_test_temp_dir)

add_library(orvo_test_db_daemons STATIC ${orvo_test_support_dir}/db_daemons.cpp)
target_link_libraries(orvo_test_db_daemons PUBLIC orvo_test_support mdbp tul GTest::gtest)
target_compile_definitions(orvo_test_db_daemons PRIVATE
  ORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  ORVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(orvo_test_db_daemons kvr-grouptalk kvr-distridb)

# The access data over those daemons; the test links orvo_db itself.
add_library(orvo_test_db STATIC ${orvo_test_support_dir}/db_test_support.cpp)
target_include_directories(orvo_test_db PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/db)
target_link_libraries(orvo_test_db PUBLIC orvo_test_db_daemons mdbp tul)

add_library(orvo_test_clients STATIC ${orvo_test_support_dir}/family_client.cpp ${orvo_test_support_dir}/child_process.cpp)
target_link_libraries(orvo_test_clients PUBLIC orvo_test_support tul PkgConfig::JSONC)

# The board driver over pseudo-terminals; the test links orvo_hal itself.
add_library(orvo_test_board STATIC ${orvo_test_support_dir}/pty_board.cpp)
target_include_directories(orvo_test_board PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(orvo_test_board PUBLIC orvo_test_support tul nimbra-api GTest::gtest util)

# Module messages as the eventing would publish them; the test links
# orvo_olep itself.
add_library(orvo_test_olep_capture STATIC ${orvo_test_support_dir}/olep_capture.cpp)
target_include_directories(orvo_test_olep_capture PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(orvo_test_olep_capture PUBLIC orvo_test_support tul PkgConfig::JSONC)

# A mosquitto of the test's own, with the client's internals it inspects.
add_library(orvo_test_mosquitto INTERFACE)
target_include_directories(orvo_test_mosquitto INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/olep/mqtt/tests
  ${CMAKE_CURRENT_SOURCE_DIR}/olep/mqtt)
target_link_libraries(orvo_test_mosquitto INTERFACE orvo_test_support orvo_mqtt tul)

# The route catalogue every route table is checked against.
add_library(orvo_test_route_catalogue STATIC ${orvo_test_support_dir}/route_catalogue.cpp)
target_include_directories(orvo_test_route_catalogue PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api)
target_link_libraries(orvo_test_route_catalogue PUBLIC orvo_test_support tul PkgConfig::JSONC)
