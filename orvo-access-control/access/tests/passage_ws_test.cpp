// The WebSocket side of passages and I/O connections, driven by a Python
// client against this process's server: family changes seen by another
// client, the action topics, and the state and action broadcasts.
#include "family_client.h"
#include "passage_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class PassageWebSocket : public passage_test::PassageServerTest {};

TEST_F(PassageWebSocket, ChangesActionsAndStatesReachTheClients) {
    ChildResult client =
        run_child({"/usr/bin/python3", ORVO_SOURCE_DIR "/orvo-access-control/access/tests/passage_ws_client.py",
                   std::to_string(family_server_port()), "0011223344556677"},
                  120);
    EXPECT_EQ(client.status, 0) << client.output;
    EXPECT_NE(client.output.find("\nOK"), std::string::npos) << client.output;
}

} // namespace
