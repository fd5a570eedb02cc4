#pragma once

// The routes of the place entities served by this test process on a
// loopback port, over the real access database, with the database events
// reacting as in the daemon.
#include "db_test_support.hpp"

#include <json-c/json.h>

#include <cstdint>
#include <string>

// The loopback port of the server (started on first use).
uint16_t family_server_port();

namespace places_test {

class PlacesServerTest : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// The member's value as text ("" when absent); numbers and ids alike.
std::string text_of(json_object *object, const char *key);
json_object *member(json_object *object, const char *key);
// JSON text with double quotes written as single quotes in the source.
std::string q(std::string text);

} // namespace places_test
