# The REST and WebSocket conventions: route declaration with its registry,
# error answers, the standard entity family and the broadcasts.
set(api_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_api OBJECT
  ${api_dir}/route_registry.cpp
  ${api_dir}/api_error.cpp
  ${api_dir}/broadcast.cpp
  ${api_dir}/family_body.cpp
  ${api_dir}/family_lists.cpp
  ${api_dir}/api_fields.cpp
  ${api_dir}/family_rest.cpp
  ${api_dir}/family_ws.cpp
  ${api_dir}/family_register.cpp
  ${api_dir}/api_routes.cpp
)
target_include_directories(orvo_api PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${api_dir})
target_link_libraries(orvo_api PUBLIC orvo_text tul tul_handles mdbp)

orvo_gtest(api_error_test SOURCES ${api_dir}/tests/api_error_test.cpp LIBS orvo_api LABELS unit rest)
orvo_gtest(api_catalogue_test SOURCES ${api_dir}/tests/api_catalogue_test.cpp
           LIBS orvo_api orvo_test_route_catalogue LABELS unit rest)
orvo_gtest(api_family_test
  SOURCES ${api_dir}/tests/memory_entity.cpp ${api_dir}/tests/api_family_rest_test.cpp
          ${api_dir}/tests/api_family_ws_test.cpp
  LIBS orvo_api orvo_test_clients LABELS integration rest)
