#pragma once

// The log routes served by this test process on a loopback port over a
// database module of the test's own, with the log file read by the sqlite3
// command line as the judge of what is stored.
#include "db_daemons.hpp"
#include "family_client.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

uint16_t family_server_port();

namespace eventlog_test {

class EventlogServerTest : public orvo_test::DbDaemonsTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string log_db() const { return daemons_.log_dir() + "/distri-db-log.db"; }
    // The sqlite3 command line on the log file; output as it prints it.
    std::string sqlite(const std::string &sql) const;
    std::int64_t count(const std::string &where = "1") const;
    // Rows written straight into the file: (time, id, level, origin, type,
    // data text) each.
    void add_rows(const std::string &values) const;

    // What the log-insert event handed over, in the built-in JSON form.
    static std::vector<std::string> pushed();
    // Waits until n entries were pushed; false after the deadline.
    static bool wait_pushed(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(5));
};

// JSON text with double quotes written as single quotes in the source.
std::string q(std::string text);
std::string plain(json_object *object);

} // namespace eventlog_test
