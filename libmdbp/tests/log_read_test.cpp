// The paged and filtered query and the plain reads of the event log, on
// real database files with the daemon's log schema. The sqlite3 command
// line tool writes every fixture.
#include "local_db.hpp"
#include "log_query.hpp"

#include <libmdbp/mdbp.h>
#include <libtul/handles.hpp>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The primary key (time, id) makes a second entry with the same pair fail. The log table is not
// declared WITHOUT ROWID, so it also has the hidden rowid on which the search index further down
// is keyed.
constexpr const char *kLogSchema =
    "CREATE TABLE IF NOT EXISTS log (time INTEGER NOT NULL,id INTEGER NOT NULL,level INTEGER NOT NULL,origin INTEGER "
    "NOT NULL,type INTEGER NOT NULL,data TEXT NOT NULL,PRIMARY KEY (time, id));CREATE TABLE IF NOT EXISTS "
    "log_tombstone (time INTEGER NOT NULL,id INTEGER NOT NULL,deleted_at INTEGER NOT NULL,PRIMARY KEY (time, "
    "id));CREATE TABLE IF NOT EXISTS log_watermark (device_id INTEGER NOT NULL PRIMARY KEY,max_id INTEGER NOT "
    "NULL);CREATE INDEX IF NOT EXISTS idx_log_device_id ON log (((id >> 8) & 0xFFFFFF), id);CREATE INDEX IF NOT "
    "EXISTS idx_log_tombstone_device_id ON log_tombstone (((id >> 8) & 0xFFFFFF), id);";

// The fields stand in the column order of the log table, because insert_sql writes its values by
// position, without a column list.
struct Row {
    std::int64_t time;
    std::int64_t id;
    int level, origin, type;
    std::string data;
};

// Rows by id: times are in milliseconds, so 12999 lies in second 12.
const std::vector<Row> kRows = {
    {10000, 1, 1, 1, 1, R"({"user":"ann","door":"north"})"},
    {11000, 2, 2, 1, 2, R"({"user":"bob","door":"north"})"},
    {12000, 3, 3, 2, 5, R"({"user":"ann","door":"south"})"},
    {12999, 4, 1, 2, 5, R"({"msg":"100% done"})"},
    {13000, 5, 4, 3, 12, R"({"msg":"a_b"})"},
    {14000, 6, 1, 1, 1, R"({"msg":"axb"})"},
    {20000, 7, 2, 1, 2, R"({"user":"O'Brien"})"},
    {9000, 8, 1, 1, 1, R"({})"},
};

// Builds an SQL string literal. A single quote is the one character that needs care in it and is
// written twice: O'Brien becomes 'O''Brien'. Backslashes and double quotes pass through as they
// are.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// One complete statement per line, so the results can simply be joined into a longer script.
std::string insert_sql(const Row &r) {
    return "INSERT INTO log VALUES (" + std::to_string(r.time) + "," + std::to_string(r.id) + "," +
           std::to_string(r.level) + "," + std::to_string(r.origin) + "," + std::to_string(r.type) + "," +
           quoted(r.data) + ");\n";
}

// Gives each test its own directory with freshly written database files and opens them through the
// library. The tests may change the log file later with sqlite_script while the library holds it
// open, so the library has to see what another process commits.
class LogRead : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.emplace("mdbp-logread").ok());
        dir_ = tmp_->path();
        fs::create_directory(dir_ / "sql");
        fs::create_directory(dir_ / "log");
        // The table appears nowhere else in these tests. It makes the tool write a real database
        // file, as sqlite3 puts nothing on disk until a statement needs it.
        sqlite_script(dir_ / "sql" / "distri-db-sql.db", "CREATE TABLE x(a);");
        std::string script = std::string(kLogSchema) + "\nBEGIN;\n";
        // All inserts run inside one transaction, so the tool commits once instead of once per
        // row.
        for (const Row &r : kRows)
            script += insert_sql(r);
        // A block of 25 entries of their own origin, for paging.
        for (int i = 0; i < 25; ++i)
            script += insert_sql({200000 + i * 1000, 100 + i, 1, 9, 1, R"({"n":)" + std::to_string(i) + "}"});
        // The block's ids run from 100 to 124 and its times from 200000 to 224000 ms. That is past
        // the default stop of 100 s in rules(), so a test sees the block only if it raises stop or
        // reads without page rules.
        sqlite_script(log_file(), script + "COMMIT;\n");
        ASSERT_TRUE(mdbp::open_local_databases((dir_ / "sql").string(), (dir_ / "log").string())) << mdbp_status_msg();
    }
    // Closes the connection before the directory object goes away. GoogleTest calls this even
    // after a failed SetUp, and one test closes the databases itself, so closing has to work when
    // nothing is open.
    void TearDown() override {
        mdbp::close_local_databases();
        tmp_.reset();
    }

    // Runs a script through the command line tool in a process of its own. The SQL goes through a
    // file and not the command line, so its quotes need no shell escaping. With -bail the tool
    // stops at the first error and exits nonzero, which the assertion turns into a test failure.
    // The function returns void because ASSERT macros need that.
    void sqlite_script(const fs::path &file, const std::string &script) {
        fs::path script_file = dir_ / "script.sql";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the tool opens the file.
        std::ofstream(script_file) << script;
        std::string command = "/usr/bin/sqlite3 -bail '" + file.string() + "' < '" + script_file.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << script;
        fs::remove(script_file);
    }
    fs::path log_file() const { return dir_ / "log" / "distri-db-log.db"; }

    // Optional, so that the directory is made in SetUp, where its success can be asserted, and
    // released at a chosen point in TearDown.
    std::optional<test_support::TempDir> tmp_;
    fs::path dir_;
};

// What one or more reads handed to collect, with the three vectors in step. The entries hold
// references that release() must give back; ids and data are plain copies and stay usable after
// that.
struct Got {
    std::vector<std::int64_t> ids;
    std::vector<std::string> data; // plain JSON text, "<none>" for null
    std::vector<mdbp_log> entries;
};

// The handler passed to the reads, with arg pointing to a Got. It appends, so a Got used for two
// reads holds the entries of both. JSON null is a null pointer in json-c, hence the separate text
// for it.
void collect(const mdbp_log *entry, void *arg) {
    auto *got = static_cast<Got *>(arg);
    got->ids.push_back(entry->id);
    got->data.push_back(entry->data ? json_object_to_json_string_ext(entry->data, JSON_C_TO_STRING_PLAIN) : "<none>");
    // The struct copy alone would share the caller's reference to data. json_object_get takes
    // another one, so the kept entry remains valid after the handler returns; for null it returns
    // null.
    mdbp_log kept = *entry;
    kept.data = json_object_get(entry->data);
    got->entries.push_back(kept);
}

// Gives back the references taken in collect. The structs themselves belong to the vector, and
// clearing it keeps a second call from freeing the same data twice.
void release(Got &got) {
    for (mdbp_log &entry : got.entries)
        mdbp_free_log(&entry);
    got.entries.clear();
}

// The returned pointer owns the object. Text that does not parse gives a null pointer, which the
// page rule cases check before they use it.
tul::JsonPtr parse(const std::string &text) { return tul::JsonPtr(json_tokener_parse(text.c_str())); }

// The page rules with every key; overrides replace or drop keys.
std::string rules(const std::string &overrides = "") {
    // The default window of 0 to 100 seconds takes in all of kRows and 50 per page fits them on
    // one page, so a case needs to state only what it changes. Sort order 2 is ascending, 1
    // descending.
    tul::JsonPtr base = parse(R"({"start":0,"stop":100,"levels":[],"origins":[],"types":[],"page_number":1,
                                  "items_per_page":50,"sort_rules":[{"column":"time","sort_order":2}],
                                  "searchstring":""})");
    if (!overrides.empty()) {
        tul::JsonPtr changes = parse(overrides);
        // The loop walks the changes and alters the base, so dropping a key does not disturb the
        // iteration.
        json_object_object_foreach(changes.get(), key, value) {
            // The string "<drop>" is the sign for removing a key. A JSON null is no string here
            // and is stored as the value, which lets a test tell a null key from a missing one.
            if (json_object_is_type(value, json_type_string) && std::string(json_object_get_string(value)) == "<drop>")
                json_object_object_del(base.get(), key);
            else
                json_object_object_add(base.get(), key, json_object_get(value));
        }
    }
    // The text belongs to the base object; it is copied into the returned string before that
    // object is freed.
    return json_object_to_json_string_ext(base.get(), JSON_C_TO_STRING_PLAIN);
}

// Works on the SQL text alone, so it needs no fixture and no open database. Seconds become
// milliseconds (5 to 5000), empty lists and empty sort rules leave no trace, and page 3 of 10
// entries skips (3 - 1) * 10 = 20. The search string splits at blanks and tabs into two words, and
// the percent sign of the second is escaped so that LIKE takes it literally.
TEST(PageQuery, FilterHasTheGroupsThenTheWindowThenTheWords) {
    tul::JsonPtr r = parse(rules(R"({"levels":[1,2],"start":5,"stop":6,"sort_rules":[],"page_number":3,
                                     "items_per_page":10,"searchstring":" door\t50% "})"));
    auto query = mdbp::build_page_query(r.get());
    ASSERT_TRUE(query);
    const std::string filter =
        "(level = 1 OR level = 2 ) AND (time BETWEEN 5000 AND 6000) AND data LIKE ?1 ESCAPE '\\' AND data LIKE ?2 "
        "ESCAPE '\\' ";
    EXPECT_EQ(query->count_sql, "SELECT COUNT(*) FROM log WHERE " + filter);
    EXPECT_EQ(query->row_sql,
              "SELECT time, id, level, origin, type, data FROM log WHERE " + filter + " LIMIT 10 OFFSET 20");
    EXPECT_EQ(query->patterns, (std::vector<std::string>{"%door%", "%50\\%%"}));

    // The division rounds up: 11 entries at 10 per page need 2 pages, and 0 entries need none. The
    // last case has to return the largest count unchanged; adding per_page before subtracting one
    // would overflow there.
    struct {
        std::int64_t count, per_page, pages;
    } pages[] = {{0, 10, 0}, {1, 10, 1}, {10, 10, 1}, {11, 10, 2}, {25, 10, 3}, {INT64_MAX, 1, INT64_MAX}};
    for (auto c : pages)
        EXPECT_EQ(mdbp::page_count(c.count, c.per_page), c.pages) << c.count << "/" << c.per_page;
}

// Runs a table of rules against the rows of the fixture. In the window case, 11 to 12 means 11000
// to 12000 ms, so entry 4 at 12999 is left out. The largest possible stop would overflow if
// multiplied by 1000 without a limit. A sort order of 0 still sorts by its column, ascending:
// levels 1, 1, 1, 1, 2, 2, 3, 4 with the ids rising inside each level.
TEST_F(LogRead, PageRulesSelectOrderAndPageTheEntries) {
    struct Case {
        const char *what;
        std::string rules;
        std::vector<std::int64_t> ids;
        // The number of pages for the whole selection, whatever page was asked for: a page past
        // the last one succeeds with no entries and still reports 3.
        std::int64_t pages;
        // False where the rules give no order. SQL then promises none, so the ids are sorted
        // before they are compared.
        bool ordered = true;
    } cases[] = {
        {"window only", rules(), {8, 1, 2, 3, 4, 5, 6, 7}, 1},
        {"levels", rules(R"({"levels":[1,2]})"), {8, 1, 2, 4, 6, 7}, 1},
        {"level and origin", rules(R"({"levels":[1],"origins":[2]})"), {4}, 1},
        {"types and origin", rules(R"({"types":[1,5],"origins":[1]})"), {8, 1, 6}, 1},
        {"no match", rules(R"({"levels":[7]})"), {}, 0},
        {"window in seconds, both ends", rules(R"({"start":11,"stop":12})"), {2, 3}, 1},
        {"window of one second", rules(R"({"start":12,"stop":12})"), {3}, 1},
        {"window reaching past the stored range", rules(R"({"stop":9223372036854775807,"origins":[1,2,3]})"),
         {8, 1, 2, 3, 4, 5, 6, 7}, 1},
        {"one word", rules(R"({"searchstring":"ann"})"), {1, 3}, 1},
        {"every word required", rules(R"({"searchstring":"ann north"})"), {1}, 1},
        {"words split by tabs", rules(R"({"searchstring":"\tnorth\tbob\t"})"), {2}, 1},
        {"blanks only", rules(R"({"searchstring":" \t  "})"), {8, 1, 2, 3, 4, 5, 6, 7}, 1},
        {"percent is literal", rules(R"({"searchstring":"%"})"), {4}, 1},
        {"underscore is literal", rules(R"({"searchstring":"a_b"})"), {5}, 1},
        {"quote in a word", rules(R"({"searchstring":"O'Brien"})"), {7}, 1},
        {"ASCII case does not matter", rules(R"({"searchstring":"ANN"})"), {1, 3}, 1},
        {"descending", rules(R"({"sort_rules":[{"column":"time","sort_order":1}]})"), {7, 6, 5, 4, 3, 2, 1, 8}, 1},
        {"two rules",
         rules(R"({"sort_rules":[{"column":"level","sort_order":2},{"column":"time","sort_order":1}]})"),
         {6, 4, 1, 8, 7, 2, 3, 5}, 1},
        {"rule without direction",
         rules(R"({"sort_rules":[{"column":"level","sort_order":0},{"column":"id","sort_order":2}]})"),
         {1, 4, 6, 8, 2, 7, 3, 5}, 1},
        {"no sort rules", rules(R"({"sort_rules":[]})"), {1, 2, 3, 4, 5, 6, 7, 8}, 1, false},
        // "O'Brien" after "ann" and "bob", not before them as in byte order.
        {"text without regard to case", rules(R"({"sort_rules":[{"column":"data","sort_order":2}]})"),
         {4, 5, 6, 1, 3, 2, 7, 8}, 1},
        {"text without regard to case, descending",
         rules(R"({"sort_rules":[{"column":"data","sort_order":1}]})"), {8, 7, 2, 3, 1, 6, 5, 4}, 1},
        {"first page", rules(R"({"items_per_page":3})"), {8, 1, 2}, 3},
        {"middle page", rules(R"({"items_per_page":3,"page_number":2})"), {3, 4, 5}, 3},
        {"last, short page", rules(R"({"items_per_page":3,"page_number":3})"), {6, 7}, 3},
        {"past the last page", rules(R"({"items_per_page":3,"page_number":4})"), {}, 3},
        {"25 entries, page 3 of 10 each",
         rules(R"({"stop":1000,"origins":[9],"items_per_page":10,"page_number":3})"),
         {120, 121, 122, 123, 124}, 3},
    };
    for (const Case &c : cases) {
        tul::JsonPtr r = parse(c.rules);
        ASSERT_TRUE(r) << c.what;
        Got got;
        // A value that no case expects, so a read that leaves the page count unset cannot pass for
        // one with 0 pages.
        std::int64_t pages = -1;
        EXPECT_EQ(mdbp_log_get_paged_and_filtered(r.get(), &pages, collect, &got), 1)
            << c.what << ": " << mdbp_status_msg();
        EXPECT_EQ(mdbp_status(), 0) << c.what;
        std::vector<std::int64_t> ids = got.ids;
        if (!c.ordered)
            std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(pages, c.pages) << c.what;
        release(got);
    }

    // The entries arrive whole.
    Got got;
    tul::JsonPtr r = parse(rules(R"({"searchstring":"south"})"));
    // The page count may be left out by passing null.
    ASSERT_EQ(mdbp_log_get_paged_and_filtered(r.get(), nullptr, collect, &got), 1);
    ASSERT_EQ(got.entries.size(), 1u);
    // Refers into the vector, so it must not be used after release() below.
    const mdbp_log &e = got.entries[0];
    EXPECT_EQ(e.time, 12000);
    EXPECT_EQ(e.level, 3);
    EXPECT_EQ(e.origin, 2);
    EXPECT_EQ(e.type, 5);
    EXPECT_EQ(got.data[0], R"({"user":"ann","door":"south"})");
    release(got);
}

// Each of these rules must fail with the same message, without a call to the handler and without
// touching the page count.
TEST_F(LogRead, BadPageRulesAreRefusedBeforeAnyRead) {
    std::vector<std::string> bad;
    // Leaves out one key at a time, which shows that none of them has a default.
    for (const char *key : {"start", "stop", "levels", "origins", "types", "page_number", "items_per_page",
                            "sort_rules", "searchstring"})
        bad.push_back(rules(std::string(R"({")") + key + R"(":"<drop>"})"));
    // Each change spoils one value by type, range or name. 4294967296 is 2 to the 32nd and does
    // not fit a 32-bit integer; cut down to 32 bits it would turn into origin 0. Column names must
    // match exactly, so TIME is refused, and so is rowid, although SQLite would accept both.
    for (const char *change : {
             R"({"items_per_page":0})",
             R"({"items_per_page":-3})",
             R"({"page_number":0})",
             R"({"page_number":-1})",
             R"({"page_number":"1"})",
             R"({"start":"0"})",
             R"({"stop":1.5})",
             R"({"levels":["1"]})",
             R"({"levels":[1.5]})",
             R"({"origins":[4294967296]})",
             R"({"types":null})",
             R"({"searchstring":5})",
             R"({"sort_rules":{"column":"time","sort_order":1}})",
             R"({"sort_rules":[{"column":"time; DROP TABLE log","sort_order":1}]})",
             R"({"sort_rules":[{"column":"TIME","sort_order":1}]})",
             R"({"sort_rules":[{"column":"rowid","sort_order":1}]})",
             R"({"sort_rules":[{"column":"time","sort_order":3}]})",
             R"({"sort_rules":[{"column":"time","sort_order":-1}]})",
             R"({"sort_rules":[{"column":"time"}]})",
             R"({"sort_rules":[{"sort_order":1}]})",
             R"({"sort_rules":["time"]})",
         })
        bad.push_back(rules(change));
    // Valid JSON, but an array where an object is needed.
    bad.push_back("[]");
    for (const std::string &text : bad) {
        tul::JsonPtr r = parse(text);
        Got got;
        std::int64_t pages = -1;
        EXPECT_EQ(mdbp_log_get_paged_and_filtered(r.get(), &pages, collect, &got), 0) << text;
        EXPECT_EQ(mdbp_status(), 1) << text;
        EXPECT_STREQ(mdbp_status_msg(), "invalid page rules object") << text;
        EXPECT_TRUE(got.ids.empty()) << text;
        EXPECT_EQ(pages, -1) << text;
    }
    // The null argument also shows that the handler is not called, as collect would write through
    // it.
    EXPECT_EQ(mdbp_log_get_paged_and_filtered(nullptr, nullptr, collect, nullptr), 0);
    EXPECT_STREQ(mdbp_status_msg(), "invalid page rules object");

    // The handler is checked first, on every read.
    tul::JsonPtr good = parse(rules());
    EXPECT_EQ(mdbp_log_get_paged_and_filtered(good.get(), nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(mdbp_status_msg(), "no log handler is set");
    EXPECT_EQ(mdbp_log_get_all(nullptr, nullptr), 0);
    EXPECT_STREQ(mdbp_status_msg(), "no log handler is set");
    EXPECT_EQ(mdbp_log_get_in_timewindow(0, 1, nullptr, nullptr), 0);
    EXPECT_EQ(mdbp_status(), 1);
    EXPECT_STREQ(mdbp_status_msg(), "no log handler is set");

    // Nothing got into the SQL text.
    Got all;
    // The log table still exists and holds all 8 + 25 = 33 entries after the rule that carried a
    // DROP TABLE.
    ASSERT_EQ(mdbp_log_get_all(collect, &all), 1);
    EXPECT_EQ(all.ids.size(), kRows.size() + 25);
    release(all);
}

TEST_F(LogRead, PlainReadsGiveEveryEntryOrTheMillisecondWindow) {
    Got all;
    ASSERT_EQ(mdbp_log_get_all(collect, &all), 1);
    EXPECT_EQ(mdbp_status(), 0);
    EXPECT_EQ(all.ids.size(), kRows.size() + 25);
    release(all);

    // Milliseconds as stored, both ends inclusive.
    struct {
        std::int64_t start, stop;
        std::vector<std::int64_t> ids;
    } windows[] = {{11000, 12999, {2, 3, 4}}, {12001, 12998, {}}, {12999, 12999, {4}}, {20000, 199999, {7}}};
    for (const auto &w : windows) {
        Got got;
        ASSERT_EQ(mdbp_log_get_in_timewindow(w.start, w.stop, collect, &got), 1) << mdbp_status_msg();
        // The order is not part of this check, so the ids are sorted first.
        std::sort(got.ids.begin(), got.ids.end());
        EXPECT_EQ(got.ids, w.ids) << w.start << ".." << w.stop;
        release(got);
    }
}

TEST_F(LogRead, DataOfAnyJsonKindReadsBackAndBadTextStopsTheRead) {
    sqlite_script(log_file(), "DELETE FROM log;");
    // Any JSON value may be stored, not just objects. Blanks around the value are accepted and do
    // not show in the plain text, and JSON null reaches the handler as a null pointer.
    struct {
        const char *text;
        const char *read; // what the handler sees
    } good[] = {{"{}", "{}"},           {"7", "7"},         {"-2.5", "-2.5"},      {"\"words\"", "\"words\""},
                {"null", "<none>"},     {"[1,{\"a\":2}]", "[1,{\"a\":2}]"},       {" {\"a\":1}\n", "{\"a\":1}"},
                {"true", "true"}};
    std::string script;
    std::int64_t id = 1;
    for (const auto &g : good) {
        // Time and id rise together, so reading in time order gives the entries in the order of
        // the table, on which the comparison by index below relies.
        script += insert_sql({id * 1000, id, 1, 1, 1, g.text});
        ++id;
    }
    sqlite_script(log_file(), script);
    Got got;
    ASSERT_EQ(mdbp_log_get_in_timewindow(0, 100000, collect, &got), 1) << mdbp_status_msg();
    // Stops the test on a wrong count, since the lines below index into the vectors.
    ASSERT_EQ(got.data.size(), std::size(good));
    for (std::size_t i = 0; i < std::size(good); ++i)
        EXPECT_EQ(got.data[i], good[i].read) << good[i].text;
    // References the handler took outlive the read.
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(got.entries[5].data, 0)), "1");
    release(got);

    // Entries before a bad one have been handed over; the read stops there.
    for (const char *bad : {"", "not json", "{\"a\":", "{} x", "12 3", "tru", "\"open"}) {
        // The bad text sits in the third of four entries, so the handler must see ids 1 and 2 and
        // never 4. Texts such as "{} x" begin with a complete value and must fail for what follows
        // it. The log is emptied on each pass because the same keys are inserted again.
        sqlite_script(log_file(), "DELETE FROM log;" + insert_sql({1000, 1, 1, 1, 1, "{}"}) +
                                      insert_sql({2000, 2, 1, 1, 1, "[]"}) + insert_sql({3000, 3, 1, 1, 1, bad}) +
                                      insert_sql({4000, 4, 1, 1, 1, "{}"}));
        Got partial;
        EXPECT_EQ(mdbp_log_get_in_timewindow(0, 10000, collect, &partial), 0) << bad;
        EXPECT_EQ(mdbp_status(), 1) << bad;
        EXPECT_STREQ(mdbp_status_msg(), "got invalid log entry from the database") << bad;
        EXPECT_EQ(partial.ids, (std::vector<std::int64_t>{1, 2})) << bad;
        release(partial);

        tul::JsonPtr r = parse(rules());
        // Expected to be 1 afterwards: four entries at 50 per page. The page count is set even
        // though reading the rows fails.
        std::int64_t pages = 0;
        // Appends to the same Got, whose ids still hold those of the first read; that is why they
        // are not compared again.
        EXPECT_EQ(mdbp_log_get_paged_and_filtered(r.get(), &pages, collect, &partial), 0) << bad;
        EXPECT_STREQ(mdbp_status_msg(), "got invalid log entry from the database") << bad;
        EXPECT_EQ(pages, 1);
        release(partial);
    }
}

TEST_F(LogRead, EngineErrorsAreTheStatus) {
    // The table is dropped by another process while the library's connection is open. The reads
    // must then report SQLite's own message unchanged.
    sqlite_script(log_file(), "DROP TABLE log;");
    Got got;
    EXPECT_EQ(mdbp_log_get_all(collect, &got), 0);
    EXPECT_EQ(mdbp_status(), 1);
    EXPECT_STREQ(mdbp_status_msg(), "no such table: log");
    tul::JsonPtr r = parse(rules());
    EXPECT_EQ(mdbp_log_get_paged_and_filtered(r.get(), nullptr, collect, &got), 0);
    EXPECT_STREQ(mdbp_status_msg(), "no such table: log");

    mdbp::close_local_databases();
    EXPECT_EQ(mdbp_log_get_all(collect, &got), 0);
    EXPECT_STREQ(mdbp_status_msg(), "The database is not yet opened");
    // None of the three failed reads may have called the handler.
    EXPECT_TRUE(got.ids.empty());
}

// Two kinds of query run side by side, and each thread checks that its own answers and its own
// status are not mixed up with those of the others.
TEST_F(LogRead, ThreadsReadTheSharedConnectionTogether) {
    // The threads only count failures; the assertion is made after all of them have been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread parses its own rules, so no JSON object is shared between threads. Odd
            // threads ask for levels 1 and 2, which six entries in the default window have; even
            // ones ask for the first 7 of the 25 entries of origin 9.
            tul::JsonPtr r =
                parse(rules(t % 2 ? R"({"levels":[1,2]})" : R"({"stop":1000,"origins":[9],"items_per_page":7})"));
            for (int i = 0; i < 50; ++i) {
                Got got;
                std::int64_t pages = 0;
                bool ok = mdbp_log_get_paged_and_filtered(r.get(), &pages, collect, &got) == 1;
                std::size_t want = t % 2 ? 6 : 7;
                // The status is read on the thread that made the call, and has to be 0 whatever
                // the other threads are doing.
                if (!ok || got.ids.size() != want || mdbp_status() != 0)
                    ++failures;
                release(got);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// What kvr-distridb adds to the log file for the page query: the search
// index and the entry counts, each with the triggers that keep it.
constexpr const char *kDerived =
    "CREATE VIRTUAL TABLE log_fts USING fts5(data, content='', tokenize='trigram case_sensitive 1');"
    "CREATE TABLE log_fts_state (upto INTEGER NOT NULL);INSERT INTO log_fts_state VALUES (0);"
    "CREATE TRIGGER log_fts_insert AFTER INSERT ON log WHEN new.rowid <= (SELECT upto FROM log_fts_state) BEGIN "
    "INSERT INTO log_fts(rowid, data) VALUES (new.rowid, lower(new.data)); END;"
    "CREATE TRIGGER log_fts_delete AFTER DELETE ON log WHEN old.rowid <= (SELECT upto FROM log_fts_state) BEGIN "
    "INSERT INTO log_fts(log_fts, rowid, data) VALUES ('delete', old.rowid, lower(old.data)); END;"
    "CREATE TRIGGER log_fts_update AFTER UPDATE ON log BEGIN INSERT INTO log_fts(log_fts, rowid, data) SELECT "
    "'delete', old.rowid, lower(old.data) WHERE old.rowid <= (SELECT upto FROM log_fts_state); INSERT INTO "
    "log_fts(rowid, data) SELECT new.rowid, lower(new.data) WHERE new.rowid <= (SELECT upto FROM log_fts_state); "
    "END;"
    // As the daemon's chunks do: the index covers 2000 entries, the rest is
    // searched by the text.
    "INSERT INTO log_fts(rowid, data) SELECT rowid, lower(data) FROM log WHERE rowid > (SELECT upto FROM "
    "log_fts_state) ORDER BY rowid LIMIT 2000;UPDATE log_fts_state SET upto = (SELECT COALESCE(MAX(rowid), "
    "log_fts_state.upto) FROM (SELECT rowid FROM log WHERE rowid > log_fts_state.upto ORDER BY rowid LIMIT 2000));"
    "CREATE TABLE log_entry_count (level INTEGER NOT NULL,origin INTEGER NOT NULL,type INTEGER NOT NULL,entries "
    "INTEGER NOT NULL,PRIMARY KEY (level, origin, type)) WITHOUT ROWID;"
    "CREATE TRIGGER log_entry_count_insert AFTER INSERT ON log BEGIN INSERT INTO log_entry_count VALUES "
    "(new.level, new.origin, new.type, 1) ON CONFLICT DO UPDATE SET entries = entries + 1; END;"
    "CREATE TRIGGER log_entry_count_delete AFTER DELETE ON log BEGIN UPDATE log_entry_count SET entries = entries "
    "- 1 WHERE level = old.level AND origin = old.origin AND type = old.type; END;"
    "CREATE TRIGGER log_entry_count_update AFTER UPDATE OF level, origin, type ON log BEGIN UPDATE "
    "log_entry_count SET entries = entries - 1 WHERE level = old.level AND origin = old.origin AND type = "
    "old.type; INSERT INTO log_entry_count VALUES (new.level, new.origin, new.type, 1) ON CONFLICT DO UPDATE SET "
    "entries = entries + 1; END;"
    "INSERT INTO log_entry_count SELECT level, origin, type, COUNT(*) FROM log GROUP BY level, origin, type;";
// Undoes kDerived and leaves the log itself alone, so the same entries can be queried again
// without it. The triggers go before the tables they use, so no trigger is left that names a
// missing table.
constexpr const char *kDropDerived =
    "DROP TRIGGER log_fts_insert;DROP TRIGGER log_fts_delete;DROP TRIGGER log_fts_update;DROP TABLE log_fts;"
    "DROP TABLE log_fts_state;"
    "DROP TRIGGER log_entry_count_insert;DROP TRIGGER log_entry_count_delete;DROP TRIGGER log_entry_count_update;"
    "DROP TABLE log_entry_count;";

// The trigram index cannot find words under three characters, so those use LIKE. Length counts
// characters, not bytes: "Éé" is four bytes in UTF-8 but still too short, while "x" with its two
// quotes is long enough. A long word is looked up in the index for the rows it covers and by LIKE
// for rows past upto, which takes two parameters.
TEST(PageQuery, IndexServesWordsOfThreeCharactersAndShorterOnesSearchTheText) {
    tul::JsonPtr r = parse(rules(R"({"searchstring":"ab é Éé \"x\" ada"})"));
    auto query = mdbp::build_page_query(r.get(), {true, true});
    ASSERT_TRUE(query);
    EXPECT_NE(query->count_sql.find(
                  "data LIKE ?1 ESCAPE '\\' AND data LIKE ?2 ESCAPE '\\' AND data LIKE ?3 ESCAPE '\\' AND (+rowid IN "
                  "(SELECT rowid FROM log_fts WHERE log_fts MATCH ?4) OR (rowid > (SELECT upto FROM log_fts_state) AND "
                  "data LIKE ?5 ESCAPE '\\' )) AND (+rowid IN"),
              std::string::npos)
        << query->count_sql;
    // The order must follow the parameter numbers: the three short words first, then two patterns
    // for each long one. The index pattern is an FTS5 phrase in double quotes, with the quotes
    // inside it doubled; the LIKE pattern keeps them single.
    EXPECT_EQ(query->patterns, (std::vector<std::string>{"%ab%", "%é%", "%Éé%", "\"\"\"x\"\"\"", "%\"x\"%",
                                                         "\"ada\"", "%ada%"}));
}

// The index and the counts must give exactly the answer of the text search
// and the count of the entries they replace: the same entries in the same
// order and the same page count, on a log with mixed case, accents,
// quotes, wildcards and short words, over the whole log and over part of
// it, with and without other filters, after writes of every kind that the
// triggers had to follow.
TEST_F(LogRead, SearchWithTheIndexAnswersAsTheTextSearch) {
    // Already escaped for JSON, as they are pasted into the stored text. Accented names come in
    // both cases because SQLite's built-in lower() and LIKE fold ASCII letters only: "Éclair" and
    // "éclair" must stay different for the index as well as for the text search.
    const char *names[] = {"Ada", "ADA", "ada", "Ådå", "Éclair", "éclair", "ÉCLAIR", "naïve", "NAÏVE", "O'Brien",
                           "o'brien", "100%", "50% off", "a_b", "a%b", "x\\\"y\\\"", "ab", "Zoë", "straße",
                           "STRASSE", "İstanbul", "\\\\d"};
    // A fixed seed makes each run write the same log. The unsigned arithmetic wraps around by
    // definition.
    std::uint32_t seed = 12345;
    // Writes entries numbered from up to, but not including, to. Times lie 1000 ms apart plus at
    // most 6, so they are unique and rise with the id. The seed is captured by reference, so a
    // second call continues the sequence instead of repeating the names.
    const auto entries = [&](int from, int to) {
        std::string script = "BEGIN;\n";
        for (int i = from; i < to; ++i) {
            seed = seed * 1103515245u + 12345u;
            const char *first = names[(seed >> 8) % std::size(names)];
            const char *second = names[(seed >> 16) % std::size(names)];
            script += insert_sql({1000000 + i * 1000 + static_cast<int>(seed % 7), 1000 + i,
                                  static_cast<int>(seed % 3), static_cast<int>(seed >> 4) % 2 + 1, 1,
                                  std::string(R"({"user":")") + first + " " + second + R"(","door":"Gate )" +
                                      std::to_string(i % 13) + "\"}"});
        }
        return script + "COMMIT;\n";
    };
    sqlite_script(log_file(), "DELETE FROM log;" + entries(0, 3000));
    // Added to a file that has entries already, covering part of them,
    // then written to on both sides of what it covers.
    sqlite_script(log_file(), kDerived);
    // Checks the fixture itself: the CHECK constraint fails the script unless the index covers
    // exactly 2000 of the 3000 entries. If it covered all or none, one of the two search paths
    // would go untested. The temporary table vanishes with the tool's connection.
    sqlite_script(log_file(), "CREATE TEMP TABLE covered (upto CHECK (upto = 2000));"
                              "INSERT INTO covered SELECT upto FROM log_fts_state;");
    // The new entries land past the indexed part, while the deletes and updates hit both sides of
    // it. The last statement repeats existing keys, so each row is ignored and neither the index
    // nor the counts may change.
    sqlite_script(log_file(), entries(3000, 3300) +
                                  "DELETE FROM log WHERE id % 17 = 0;"
                                  "UPDATE log SET level = 2, data = '{\"user\":\"Ada Éclair\"}' WHERE id % 23 = 0;"
                                  "UPDATE log SET origin = 7 WHERE id % 29 = 0;"
                                  "INSERT OR IGNORE INTO log SELECT * FROM log WHERE id % 31 = 0;");

    // Covers words too short for the index, a mix of short and long ones, LIKE wildcards, quotes
    // and backslashes, and words that find nothing. The text searched is the stored JSON, so an
    // escaped quote is looked for with its backslash.
    const char *words[] = {"", "ada", "ADA", "Ada Lovelace", "ådå", "ÅDÅ", "Ådå", "éclair", "ÉCLAIR", "clair",
                           "naïve", "ïve", "NAÏVE", "o'brien", "O'BRIEN", "%", "0%", "50%", "% o", "a_b", "_b",
                           "a%b", "%b", "\\\"y", "\"", "y\\\"", "ab", "a", "b", "é", "éé", "ss", "straße",
                           "STRASSE", "ẞ", "i̇st", "İst", "\\\\", "\\\\d", "\\", "user\":\"ada", "\"ada", "ada ab", "gate 1",
                           "Gate 12", "zoë ada", "zzz", "{", "\"}", "ada\" ÉCLAIR"};
    struct Answer {
        std::vector<std::int64_t> ids;
        std::int64_t pages = -1;
        // Compares the ids in order along with the page count, so a different order counts as a
        // different answer.
        bool operator==(const Answer &) const = default;
    };
    // Many entries share the same data, so the second order adds the id. Without it, equal rows
    // could fall on different pages in the two runs.
    const std::string orders[] = {R"([{"column":"time","sort_order":1}])",
                                  R"([{"column":"data","sort_order":2},{"column":"id","sort_order":2}])"};
    // The whole log (from 0 to far after the last entry), then a part of
    // it, then other filters.
    const char *extras[] = {R"("page_number":1)", R"("page_number":2,"start":1500)",
                            R"("page_number":3,"levels":[0,2])", R"("page_number":1,"origins":[2,7],"types":[1])"};
    // Goes through each word with each order and each extra, in this nesting, so both runs put the
    // same question at the same index.
    const auto run_all = [&] {
        std::vector<Answer> all;
        for (const char *word : words)
            for (const std::string &order : orders)
                for (const char *extra : extras) {
                    // Lets json-c escape the quotes and backslashes, so that the word reaches the
                    // query exactly as written in the table.
                    tul::JsonPtr search(json_object_new_string(word));
                    std::string text = std::string("{\"stop\":100000,\"items_per_page\":40,\"sort_rules\":") + order +
                                       ",\"searchstring\":" + json_object_to_json_string(search.get()) + "," +
                                       extra + "}";
                    tul::JsonPtr r = parse(rules(text));
                    Answer answer;
                    Got got;
                    EXPECT_EQ(mdbp_log_get_paged_and_filtered(r.get(), &answer.pages, collect, &got), 1)
                        << word << ": " << mdbp_status_msg();
                    answer.ids = got.ids;
                    release(got);
                    all.push_back(answer);
                }
        return all;
    };
    // The indexed run has to come first, as the next script removes the index and the counts for
    // good. The library's connection stays open in between and must go on without them.
    const std::vector<Answer> indexed = run_all();
    sqlite_script(log_file(), kDropDerived);
    const std::vector<Answer> answers = run_all();
    // Guards against a comparison that would pass because both sides found nothing.
    std::size_t found = 0;
    for (const Answer &a : answers)
        found += a.pages > 0;
    EXPECT_GT(found, answers.size() / 2) << "most words should find entries";
    ASSERT_EQ(indexed.size(), answers.size());
    // Two orders times four extras make 8 answers per word. Answer 13 thus belongs to word 13 / 8
    // = 1, "ada", and is its case 13 % 8 = 5: the second order with the second extra.
    const std::size_t per_word = std::size(orders) * std::size(extras);
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_TRUE(indexed[i] == answers[i])
            << "\"" << words[i / per_word] << "\" (case " << i % per_word << "): " << answers[i].ids.size()
            << " entries, " << answers[i].pages << " pages by the text, " << indexed[i].ids.size() << " entries, "
            << indexed[i].pages << " pages by the index";
}

} // namespace
