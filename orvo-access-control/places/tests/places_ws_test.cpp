// The WebSocket side of the place entities, driven by a Python client
// against this process's server, with the database events broadcasting as
// in the daemon.
#include "family_client.h"
#include "places_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class PlacesWebSocket : public places_test::PlacesServerTest {};

TEST_F(PlacesWebSocket, ChangesReachEveryClientAndReadsHideCameraPasswords) {
    ChildResult client =
        run_child({"/usr/bin/python3", ORVO_SOURCE_DIR "/orvo-access-control/places/tests/places_ws_client.py",
                   std::to_string(family_server_port())},
                  90);
    EXPECT_EQ(client.status, 0) << client.output;
    EXPECT_NE(client.output.find("Ran 3 tests"), std::string::npos) << client.output;
}

} // namespace
