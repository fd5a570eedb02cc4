# The module endpoints: the cluster's members as modules, their ports and
# the objects wired to them.
set(orvo_modules_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_modules OBJECT
  ${orvo_modules_dir}/module_db.cpp
  ${orvo_modules_dir}/module_routes.cpp
)
target_include_directories(orvo_modules PUBLIC ${orvo_modules_dir}/..)
target_link_libraries(orvo_modules PUBLIC orvo_db orvo_api orvo_db_events tul mdbp)

# Over the real server and database daemons, the member list fed by the test.
orvo_gtest(module_routes_test
  SOURCES ${orvo_modules_dir}/tests/module_routes_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/family_client.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/child_process.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/db/tests/db_test_support.cpp
  LIBS orvo_modules orvo_db orvo_api orvo_db_events orvo_test_db_daemons
  LABELS integration rest)
target_include_directories(module_routes_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api/tests
  ${CMAKE_CURRENT_SOURCE_DIR}/db/tests)
