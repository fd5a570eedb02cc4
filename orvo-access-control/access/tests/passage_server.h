#pragma once

// The passage and I/O connection routes served by this test process on a
// loopback port over the real access database, with the database events
// broadcasting as in the daemon, and a few test routes that stand in for
// the module eventing (input and state events, executed commands) and show
// what it would have published.
#include "db_test_support.hpp"

#include <cstdint>
#include <string>

uint16_t family_server_port();

namespace passage_test {

class PassageServerTest : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// JSON text with double quotes written as single quotes in the source.
std::string q(std::string text);

} // namespace passage_test
