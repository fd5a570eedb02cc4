// The WebSocket half of the entity family, driven by a Python client
// against this process's server and its in-memory entities.
#include "family_client.h"
#include "memory_entity.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FamilyWebSocket, ReadsAnswerAndWritesOnlyBroadcast) {
    const uint16_t port = family_server_port();
    ASSERT_NE(port, 0);
    widgets.reset({{-42, "beta", ""}, {3, "gamma", "x"}});
    gadgets.reset({{7'100'000'000'000'000'123, "cog", ""}});
    ChildResult client = run_child({"/usr/bin/python3", ORVO_SOURCE_DIR "/orvo-access-control/api/tests/ws_family_client.py",
                                    std::to_string(port)},
                                   90);
    EXPECT_EQ(client.status, 0) << client.output;
    EXPECT_EQ(client.output.find("Ran 0 tests"), std::string::npos) << client.output;
    // What the client created, changed and deleted left the rows as they were.
    EXPECT_EQ(widgets.size(), 2u);
    EXPECT_EQ(widgets.name_of(3), "gamma");
}

} // namespace
