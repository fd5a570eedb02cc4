/*
 * Gives the tests two open databases in a temporary directory, plus helpers to build statements
 * and to look at the files from outside. Tests write through SqlDb with exec or a Statements
 * object, then read the result with sqlite_cli or sqldiff, which start the command line tools as
 * separate processes. A second fixture prepares a directory, a log file and a bus for whole
 * modules. In both fixtures teardown closes the databases before the directory goes away.
 */
#pragma once

// Two daemon databases in a private directory, and the sqlite3 command line
// as an independent reader of their files.
#include "db/sql_db.hpp"

#include <libtul/log.h>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace distridb::test {

// A stream from popen has to be closed with pclose, which also waits for the child process; fclose
// would not do.
struct PipeClose {
    void operator()(FILE *pipe) const { pclose(pipe); }
};

// Inside single quotes the shell treats everything literally except the quote itself. That one is
// written by closing the quotes, adding an escaped quote and opening them again: it's becomes
// 'it'\''s'.
inline std::string shell_quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Standard output of a shell command line built from our own fixed text.
inline std::string run(const std::string &command) {
    // Only standard output comes through the pipe, so callers that want error messages too add
    // 2>&1 to the command. The exit status is not passed on; callers judge by the text.
    std::unique_ptr<FILE, PipeClose> pipe(popen(command.c_str(), "r"));
    std::string out;
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        out.append(buffer, n);
    return out;
}

// Error messages are merged into the result, so a failed query shows up as text that differs from
// what the test expects.
inline std::string sqlite_cli(const std::string &db, const std::string &sql) {
    // The daemon's own threads may hold the file for a moment.
    return run("/usr/bin/sqlite3 -cmd '.timeout 5000' " + shell_quoted(db) + " " + shell_quoted(sql) + " 2>&1");
}

// Holds its statements' texts; values are bound by index from 1.
class Statements {
  public:
    // Texts and value lists live behind their own pointers, so their addresses stay the same while
    // the outer vectors grow.
    Statements &add(std::string sql, std::vector<mdbp_value> values = {}) {
        texts_.push_back(std::make_unique<std::string>(std::move(sql)));
        values_.push_back(std::make_unique<std::vector<mdbp_value>>(std::move(values)));
        return *this;
    }
    // The result points into this object. It is good until the next call of transaction() or the
    // end of the object, so do not call this on a temporary.
    mdbp_transaction transaction() {
        statements_.clear();
        for (std::size_t i = 0; i < texts_.size(); ++i)
            statements_.push_back({texts_[i]->data(), static_cast<uint32_t>(values_[i]->size()), values_[i]->data()});
        return {static_cast<uint32_t>(statements_.size()), statements_.data()};
    }

  private:
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<std::vector<mdbp_value>>> values_;
    std::vector<mdbp_statement> statements_;
};

inline mdbp_value int64_value(int32_t index, int64_t v) {
    mdbp_value value{};
    value.index = index;
    value.type = MDBP_TYPE_INT64;
    value.value.int64 = v;
    return value;
}

inline mdbp_value text_value(int32_t index, const char *text) {
    mdbp_value value{};
    value.index = index;
    value.type = MDBP_TYPE_TEXT;
    value.value.text = const_cast<char *>(text);
    // The length includes the terminating zero: "ann" gives 4. The text is not copied here and
    // must outlive the value.
    value.length = static_cast<uint32_t>(std::char_traits<char>::length(text) + 1);
    return value;
}

// Passes no values, which is what lets one text hold several statements.
inline bool exec(SqlDb &db, const std::string &sql) {
    mdbp_statement statement{const_cast<char *>(sql.c_str()), 0, nullptr};
    return db.run_statement(statement);
}

class TwoDatabases : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.emplace("distridb-sql-test").ok());
        dir_ = tmp_->str();
        path_a_ = dir_ + "/a.db";
        path_b_ = dir_ + "/b.db";
        ASSERT_TRUE(a_.open(path_a_));
        ASSERT_TRUE(b_.open(path_b_));
        a_.set_temp_dir(dir_);
        b_.set_temp_dir(dir_);
        // Both tables have a primary key and a unique name, the two constraints that the conflict
        // tests play against each other.
        for (SqlDb *db : {&a_, &b_})
            ASSERT_TRUE(exec(*db, "CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT UNIQUE, level INTEGER);"));
    }
    void TearDown() override {
        a_.close();
        b_.close();
        tmp_.reset();
    }
    std::string rows(const std::string &path) {
        return sqlite_cli(path, "SELECT id, name, level FROM person ORDER BY id;");
    }
    // Prints the SQL that would turn a_ into b_, so empty output means equal contents.
    std::string sqldiff() {
        return run("/usr/bin/sqldiff " + shell_quoted(path_a_) + " " + shell_quoted(path_b_) + " 2>&1");
    }

    std::optional<test_support::TempDir> tmp_;
    std::string dir_, path_a_, path_b_;
    SqlDb a_, b_;
};

// Modules of a test, each with its databases under one private directory,
// that talk through a bus of the test's own; the daemon's log goes to a file
// the test reads.
template <class ModuleT, class BusT> class ModulesOnABus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.emplace("distridb-modules-test").ok());
        dir_ = tmp_->str();
        log_file_ = dir_ + "/daemon.log";
        tul_log_setup("D", log_file_.c_str());
    }
    void TearDown() override {
        // Modules go first, while their directory and the bus still exist. The log is then moved
        // off the file before the directory is removed.
        modules_.clear();
        tul_log_setup("E", "stdout");
        tmp_.reset();
    }
    std::string log_text() {
        // Flushes every open output stream, since log lines may still sit in a buffer and would be
        // missing from the file.
        fflush(nullptr);
        std::ifstream in(log_file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool logged(const std::string &line) { return log_text().find(line) != std::string::npos; }

    std::optional<test_support::TempDir> tmp_;
    std::string dir_, log_file_;
    // Declared before modules_ and therefore destroyed after them, as modules may keep a reference
    // to the bus.
    BusT bus_;
    std::vector<std::unique_ptr<ModuleT>> modules_;
};

} // namespace distridb::test
