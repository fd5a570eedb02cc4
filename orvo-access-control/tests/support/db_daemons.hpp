#pragma once

// A database module of the test's own: kvr-grouptalk with its identity from
// the configuration and kvr-distridb, both on free loopback ports with
// their files in a temporary directory, the module provisioned as a group
// of one and the client library connected to it. The client library keeps
// one connection per process: a new start reconnects it.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orvo_test {

class DbDaemons {
  public:
    DbDaemons() = default;
    DbDaemons(const DbDaemons &) = delete;
    DbDaemons &operator=(const DbDaemons &) = delete;
    ~DbDaemons() { stop(); }

    // Empty on success, otherwise what went wrong. Every wait has a deadline.
    std::string start();
    // Ends both daemons (forcibly when they do not end in time) and removes
    // the directory; the sanitizer reports the daemons wrote, if any.
    std::string stop();

    // Ends kvr-distridb at once, as a crash would.
    void kill_distridb();
    // Starts it again on its port with its files; empty on success.
    std::string restart_distridb();

    const std::string &dir() const { return dir_; }
    std::string sql_dir() const { return dir_ + "/sql"; }
    std::string log_dir() const { return dir_ + "/log"; }
    std::string sql_path() const { return sql_dir() + "/distri-db-sql.db"; }
    std::uint16_t port() const { return distridb_port_; }
    // The daemons' output so far, for failure messages.
    std::string output() const;

  private:
    std::string start_grouptalk();
    std::string provision();
    std::string start_distridb();
    std::string spawn_distridb();
    std::string connect_client();

    std::string dir_;
    pid_t grouptalk_ = -1;
    pid_t distridb_ = -1;
    std::uint16_t grouptalk_port_ = 0;
    std::uint16_t member_port_ = 0;
    std::uint16_t distridb_port_ = 0;
};

// Starts the daemons before each test and ends them after it.
class DbDaemonsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error = daemons_.start();
        ASSERT_TRUE(error.empty()) << error << "\n" << daemons_.output();
    }
    void TearDown() override {
        std::string reports = daemons_.stop();
        EXPECT_TRUE(reports.empty()) << reports;
    }

    DbDaemons daemons_;
};

} // namespace orvo_test
