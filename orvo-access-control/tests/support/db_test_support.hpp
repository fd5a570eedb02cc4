#pragma once

// The access schema on a database module of the test's own, and small
// readers that look at the rows without the layer under test.
#include "db_daemons.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvo_test {

// Daemons started, memdb attached, schema created, the layer's log in a
// file of the test directory.
class AccessDbTest : public DbDaemonsTest {
  protected:
    void SetUp() override;

    // Every row of a local read as texts ("NULL" for NULL), columns counted
    // by the caller.
    static std::vector<std::vector<std::string>> rows(const std::string &sql, int columns);
    static std::int64_t number(const std::string &sql);
    // A replicated statement without binds, through the client library only.
    static bool run(const std::string &sql);
    // What the layer logged so far.
    std::string log_text() const;

    std::string log_path_;
};

} // namespace orvo_test
