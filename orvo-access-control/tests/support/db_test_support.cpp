// The access schema on a database module of the test's own, and readers of
// rows that bypass the layer under test.
#include "db_test_support.hpp"

#include "schema.h"

#include <libmdbp/sql.h>
#include <libmdbp/types.h>
#include <libtul/log.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace orvo_test {

// Puts the access schema on the daemons the base fixture starts, and reads rows back through the
// client library alone. The order of set-up matters: the daemons come first because the log file
// lies in their directory, then the memory database is attached, then the schema is created. The
// log reader depends on the path chosen here.
void AccessDbTest::SetUp() {
    DbDaemonsTest::SetUp();
    if (HasFatalFailure())
        return;
    log_path_ = daemons_.dir() + "/layer.log";
    tul_log_setup("D", log_path_.c_str());
    ASSERT_TRUE(schema_attach_memdb());
    ASSERT_TRUE(schema_create());
}

std::vector<std::vector<std::string>> AccessDbTest::rows(const std::string &sql, int columns) {
    std::vector<std::vector<std::string>> result;
    mdbp_statement statement{};
    EXPECT_TRUE(mdbp_sql_prepare_statement(&statement, sql.c_str()));
    auto on_row = [](mdbp_row *row, void *arg) {
        auto *out = static_cast<std::pair<std::vector<std::vector<std::string>> *, int> *>(arg);
        std::vector<std::string> values;
        for (int i = 0; i < out->second; ++i) {
            // A null column pointer cannot go into a std::string, so it becomes the text NULL; a
            // stored text "NULL" looks the same.
            const char *text = mdbp_sql_column_text(row, i);
            values.emplace_back(text ? text : "NULL");
        }
        out->first->push_back(std::move(values));
        return 1;
    };
    std::pair<std::vector<std::vector<std::string>> *, int> target{&result, columns};
    EXPECT_TRUE(mdbp_sql_local_run_prepared_statement(&statement, on_row, &target)) << sql;
    mdbp_free_statement(&statement);
    return result;
}

std::int64_t AccessDbTest::number(const std::string &sql) {
    auto found = rows(sql, 1);
    EXPECT_EQ(found.size(), 1u) << sql;
    // No rows gives -1 after the failed expectation. A NULL value arrives as the text NULL, on
    // which stoll throws.
    return found.empty() ? -1 : std::stoll(found[0][0]);
}

bool AccessDbTest::run(const std::string &sql) {
    mdbp_statement statement{};
    // A failed prepare skips the run, but the statement is freed on both paths.
    bool ok = mdbp_sql_prepare_statement(&statement, sql.c_str()) && mdbp_sql_run_statement(&statement);
    mdbp_free_statement(&statement);
    return ok;
}

std::string AccessDbTest::log_text() const {
    std::fflush(nullptr);
    tul_log_flush();
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace orvo_test
