// The WebSocket side of users, badges and groups, driven by a Python client
// against this process's server over the database of the test.
#include "people_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

class PeopleWebSocket : public people_test::PeopleTest {};

TEST_F(PeopleWebSocket, UserChangesAreBroadcastBadgesAndGroupsAreNot) {
    ChildResult client =
        run_child({"/usr/bin/python3", ORVO_SOURCE_DIR "/orvo-access-control/people/tests/people_ws_client.py",
                   std::to_string(family_server_port())},
                  100);
    EXPECT_EQ(client.status, 0) << client.output << log_text();
    EXPECT_EQ(client.output.find("Ran 0 tests"), std::string::npos) << client.output;
}

} // namespace
