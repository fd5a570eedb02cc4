#pragma once

// The people routes on a real server of this process over a database of
// the test's own, with the change reactions of the daemon installed.
#include "db_test_support.hpp"
#include "family_client.h"

#include <cstdint>
#include <string>

// Registers the people routes and starts the server once per process.
uint16_t family_server_port();

namespace people_test {

class PeopleTest : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override;

    // The id of an answer object ("0" when absent).
    static std::string id_of(const HttpAnswer &answer);
    // A user request body; extra JSON members are appended as they stand.
    static std::string user_body(const std::string &firstname, const std::string &extra = "",
                                 const std::string &groups = "[]", const std::string &badges = "[]",
                                 const std::string &pin = "");
    static std::string group_body(const std::string &name, int max_members, const std::string &users = "[]");
};

} // namespace people_test
