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
  LIBS orvo_modules orvo_db orvo_api orvo_db_events orvo_test_clients orvo_test_db
  LABELS integration rest)
