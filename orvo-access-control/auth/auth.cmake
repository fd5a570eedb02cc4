# Login tokens, the "auth" guard, the first user and the first-install
# state.
set(auth_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orvo_auth OBJECT
  ${auth_dir}/auth_settings.cpp
  ${auth_dir}/tokens.cpp
  ${auth_dir}/guard.cpp
  ${auth_dir}/credentials.cpp
  ${auth_dir}/root_password.cpp
  ${auth_dir}/login.cpp
  ${auth_dir}/first_install.cpp
  ${auth_dir}/auth_routes.cpp
)
target_include_directories(orvo_auth PUBLIC ${auth_dir})
target_link_libraries(orvo_auth PUBLIC orvo_db orvo_api orvo_db_events tul mdbp nimbra-api OpenSSL::Crypto)

orvo_gtest(auth_guard_test
  SOURCES ${auth_dir}/tests/auth_guard_test.cpp
  LIBS orvo_auth orvo_db orvo_api orvo_db_events
  LABELS unit rest)
orvo_gtest(auth_rest_test
  SOURCES ${auth_dir}/tests/auth_client.cpp ${auth_dir}/tests/auth_rest_test.cpp
  LIBS orvo_auth orvo_db orvo_api orvo_db_events orvo_test_clients orvo_test_db_daemons
  LABELS integration rest access-data)
