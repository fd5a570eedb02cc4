/*
 * Drives a LogDb on a file in a temporary directory and then reads that file with the sqlite3
 * command line tool, so a check sees what has been committed and not what the object holds in
 * memory. The fixture opens the database and turns the program's log into a file next to it, which
 * lets tests look for the lines a call has logged. Writes go through LogDb, or through the tool
 * when a test plays another program on the same file. Between them the tests pin down the keys,
 * tombstones, watermarks, entry counts, search index and purging that have to stay in step with
 * the log table.
 */
#include "db/log_db.hpp"

#include "db_fixture.hpp"

#include <libmdbp/protocol.hpp>
#include <libtul/log.h>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace distridb::test {
namespace {

// A uid as the creating module makes it.
std::int64_t uid(std::uint32_t seconds, std::uint32_t device, std::uint8_t sequence) {
    // The seconds fill the upper 32 bits, the device the next 24 and the sequence the lowest 8, so
    // ids of one device sort by time and then by sequence. For example uid(5, 0x000102, 1) is (5
    // << 32) + 0x010201. Seconds of 0x80000000 and above give a negative id. The mask keeps a
    // device number wider than 24 bits from spilling into the seconds.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(seconds) << 32) |
                                     (static_cast<std::uint64_t>(device & 0xFFFFFF) << 8) | sequence);
}

// Uses the wall clock, because the results are compared with times LogDb has put into the file as
// milliseconds since the epoch.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// An mdbp_log for one test, with fixed origin 2 and type 3 that the expected rows below repeat. It
// owns its data object and frees it when it goes out of scope, so it has to outlive the insert it
// is passed to.
struct Entry {
    explicit Entry(std::int64_t time, std::int64_t id, const char *data = "{\"door\":1}", std::int32_t level = 1) {
        entry.time = time;
        entry.id = id;
        entry.level = level;
        entry.origin = 2;
        entry.type = 3;
        // Passing a null text leaves the data pointer null, which is how a test gets an entry
        // without data.
        entry.data = data ? json_tokener_parse(data) : nullptr;
    }
    ~Entry() { mdbp_free_log(&entry); }
    // A copy would hold the same data pointer, and both destructors would free it.
    Entry(const Entry &) = delete;
    mdbp_log entry{};
};

tul::JsonPtr parse(const char *text) { return tul::JsonPtr(json_tokener_parse(text)); }
// Keeps a missing object readable in a failed comparison instead of handing null on to the
// serializer.
std::string text_of(json_object *object) { return object ? mdbp::to_text(object) : std::string("(null)"); }

// Gives each test a new directory, an open database and a log file of its own. A failed ASSERT in
// SetUp keeps the test body from running, so the tests can take the database as open.
class LogDbTest : public ::testing::Test {
  protected:
    // The directory comes first since both the log file and the database lie in it, and logging is
    // redirected before the open so that lines logged while opening are caught as well.
    void SetUp() override {
        ASSERT_TRUE(tmp_.emplace("distridb-log-test").ok());
        dir_ = tmp_->str();
        log_file_ = dir_ + "/daemon.log";
        tul_log_setup("D", log_file_.c_str());
        ASSERT_TRUE(LogDb::path_in(dir_, path_));
        ASSERT_TRUE(db_.open(path_));
    }
    // The database is closed and the log is turned away from its file before the directory holding
    // both is removed.
    void TearDown() override {
        db_.close();
        tul_log_setup("E", "stdout");
        tmp_.reset();
    }
    std::string cli(const std::string &sql) { return sqlite_cli(path_, sql); }
    std::string log_text() {
        // Flushes every output stream of the process, since logged lines may still sit in a buffer
        // that the ifstream below cannot see. The whole log is returned; a test that wants only
        // new lines remembers the size from before and cuts there.
        fflush(nullptr);
        std::ifstream in(log_file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The return value is that of LogDb::insert, which is also true for a key that is already
    // there, so it does not prove that a row was added.
    bool insert(std::int64_t time, std::int64_t id) {
        Entry e(time, id);
        return db_.insert(e.entry);
    }
    // The tool ends its output with a newline, so callers compare with text such as "1\n".
    std::string count(const char *table) { return cli(std::string("SELECT COUNT(*) FROM ") + table + ";"); }

    // Optional because the directory is made in SetUp, where a failure can be reported. Being
    // declared first it is destroyed last, after db_.
    std::optional<test_support::TempDir> tmp_;
    std::string dir_, path_, log_file_;
    LogDb db_;
};

TEST_F(LogDbTest, OpensTheFileWithSchemaAndJournalOnDisk) {
    EXPECT_EQ(path_, dir_ + "/distri-db-log.db");
    std::string path;
    // The limit is on the directory: 256 characters are accepted, though the file name makes the
    // whole path longer, and 257 are refused.
    EXPECT_TRUE(LogDb::path_in(std::string(256, 'd'), path));
    EXPECT_FALSE(LogDb::path_in(std::string(257, 'd'), path));
    // The list is complete, so a new table, index or trigger in the schema has to be added here at
    // its place in name order. SQLite itself makes the sqlite_autoindex entries for unique keys,
    // and the full text module makes the log_fts tables ending in config, data, docsize and idx.
    EXPECT_EQ(cli("SELECT name FROM sqlite_master ORDER BY name;"),
              "idx_log_device_id\nidx_log_tombstone_deleted_at\nidx_log_tombstone_device_id\nlog\n"
              // The entry counts and the triggers that keep them.
              "log_entry_count\nlog_entry_count_delete\nlog_entry_count_insert\nlog_entry_count_update\n"
              // The search index, its tables and the triggers that keep it.
              "log_fts\nlog_fts_config\nlog_fts_data\nlog_fts_delete\nlog_fts_docsize\nlog_fts_idx\n"
              "log_fts_insert\nlog_fts_state\nlog_fts_update\n"
              "log_tombstone\nlog_watermark\nsqlite_autoindex_log_1\nsqlite_autoindex_log_tombstone_1\n");
    // The journal file comes into being with the first write transaction, so there has to be one
    // before its size is looked at.
    ASSERT_TRUE(insert(1000, uid(5, 0xABCDEF, 1)));
    // A truncated journal stays on disk; a deleting one would be gone.
    std::error_code error;
    // On a missing file this overload sets the error and returns the largest value of its type
    // instead of 0, so a deleted journal fails the comparison as well.
    EXPECT_EQ(std::filesystem::file_size(path_ + "-journal", error), 0u) << error.message();

    LogDb other;
    // SQLite creates a missing file but not a missing directory.
    EXPECT_FALSE(other.open(dir_ + "/missing/distri-db-log.db"));
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before open reads it. SQLite looks at the header only on first access, so open has to do
    // more than get a handle to notice that this is no database.
    std::ofstream(dir_ + "/garbage.db") << std::string(4096, 'x');
    EXPECT_FALSE(other.open(dir_ + "/garbage.db"));
}

// The index together with the text of the entries it does not cover yet
// must find exactly what a search of the text finds, and the entry counts
// must be the entries' own, after writes of every kind: ours, another
// program's, deletions, updates, on entries it covers and on newer ones;
// and the entries of a file from before the index, and our own new ones,
// must come to be covered.
TEST_F(LogDbTest, SearchIndexFollowsEveryWriteAndCoversOlderEntries) {
    // Checks the index and the entry counts against the table for one word, and returns how many
    // entries contain it, so the caller can also check the number itself. Without that number two
    // empty results would agree and prove nothing.
    const auto agree = [&](const std::string &word) {
        std::string lowered;
        for (char c : word)
            lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        // Rows up to the stored rowid have to come from the index and newer ones from their text.
        // UNION drops a row found by both halves. The word is lowered for MATCH only; LIKE ignores
        // the case of ASCII letters by itself.
        EXPECT_EQ(cli("SELECT rowid FROM log_fts WHERE log_fts MATCH '\"" + lowered +
                      "\"' UNION SELECT rowid FROM log WHERE rowid > (SELECT upto FROM log_fts_state) AND data LIKE "
                      "'%" + word + "%' ORDER BY 1;"),
                  cli("SELECT rowid FROM log WHERE data LIKE '%" + word + "%' ORDER BY rowid;"))
            << word;
        // A group whose entries are all gone may stay in the count table with 0, while GROUP BY
        // has no row for it, hence the filter on entries > 0.
        EXPECT_EQ(cli("SELECT level, origin, type, entries FROM log_entry_count WHERE entries > 0 ORDER BY 1, 2, 3;"),
                  cli("SELECT level, origin, type, COUNT(*) FROM log GROUP BY 1, 2, 3 ORDER BY 1, 2, 3;"))
            << "the entry counts, after " << word;
        return cli("SELECT COUNT(*) FROM log WHERE data LIKE '%" + word + "%';");
    };
    // The index catches up on a thread of its own, so this polls for up to 20 seconds. It returns
    // the last value read, which shows in a failure how far the index had come.
    const auto covered = [&](const std::string &rows) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string now;
        while ((now = cli("SELECT upto FROM log_fts_state;")) != rows + "\n" &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return now;
    };
    // The schema is changed while LogDb has the file closed; the open that follows has to find the
    // tables missing and make them again.
    db_.close();
    // A file from before the index: its entries must be found too.
    cli("DROP TABLE log_fts; DROP TABLE log_fts_state; DROP TRIGGER log_fts_insert; DROP TRIGGER log_fts_delete;"
        "DROP TRIGGER log_fts_update;"
        "DROP TABLE log_entry_count; DROP TRIGGER log_entry_count_insert; DROP TRIGGER log_entry_count_delete;"
        "DROP TRIGGER log_entry_count_update;"
        "INSERT INTO log VALUES (1, 1, 1, 1, 1, '{\"name\":\"Ada Lovelace\"}'), (2, 2, 1, 1, 1, "
        "'{\"name\":\"ADA\"}');");
    ASSERT_TRUE(db_.open(path_));
    // The two old rows have rowids 1 and 2, so the index has caught up when its state says 2.
    EXPECT_EQ(covered("2"), "2\n");
    EXPECT_EQ(agree("ada"), "2\n");
    // Both the name and the note are searched later: "adamant" contains "ada", so this row counts
    // for that word as well as for "hopper".
    Entry ours(3, uid(5, 1, 1), "{\"name\":\"Grace Hopper\",\"note\":\"adamant\"}");
    ASSERT_TRUE(db_.insert(ours.entry));
    EXPECT_EQ(agree("ADA"), "3\n");
    // Rowids 1 and 2 are covered, 3 and 4 are not.
    cli("INSERT INTO log VALUES (4, 4, 1, 1, 1, '{\"name\":\"Hopper ada\"}'); DELETE FROM log WHERE time = 1;"
        "UPDATE log SET data = '{\"name\":\"Babbage\"}' WHERE time = 2; UPDATE log SET level = 4, origin = 5, data = "
        "'{\"name\":\"Babbage ada\"}' WHERE time = 4;");
    // Row 1 is gone and row 2 no longer says "ada", which leaves row 3 with "adamant" and row 4
    // with "Babbage ada". The update of row 4 also moves it to another level and origin, so one
    // count has to go down and another up.
    EXPECT_EQ(agree("ada"), "2\n");
    EXPECT_EQ(agree("hopper"), "1\n");
    EXPECT_EQ(agree("babbage"), "2\n");
    // Enough of our own entries wake the thread that covers them.
    for (int i = 0; i < LogDb::kIndexAfter; ++i) {
        Entry e(10 + i, uid(6, 1, 1) + (static_cast<std::int64_t>(i) << 32), "{\"name\":\"Ada\"}");
        ASSERT_TRUE(db_.insert(e.entry));
    }
    EXPECT_EQ(covered(std::to_string(LogDb::kIndexAfter + 4)), std::to_string(LogDb::kIndexAfter + 4) + "\n");
    // The new entries all say "Ada", and rows 3 and 4 still match.
    EXPECT_EQ(agree("ada"), std::to_string(LogDb::kIndexAfter + 2) + "\n");
    // By now these rows are covered, so the change has to take them out of the index itself; the
    // text search for newer rows no longer looks at them. Two matches fewer than before remain.
    cli("UPDATE log SET data = '{}' WHERE time = 10; DELETE FROM log WHERE time = 11;");
    EXPECT_EQ(agree("ada"), std::to_string(LogDb::kIndexAfter) + "\n");
    LogDelete window;
    window.method = 2;
    window.start = 0;
    window.stop = 1; // 0 to 1000 ms: every entry so far
    ASSERT_TRUE(db_.run_delete(window));
    EXPECT_EQ(agree("ada"), "0\n");
    db_.close();
    ASSERT_TRUE(db_.open(path_)); // the index is not made a second time
    // The log is empty, so SQLite gives this row rowid 1 again. Where the state already counts
    // that rowid as covered, the row can be found only if the insert has put it into the index.
    cli("INSERT INTO log VALUES (5, 5, 1, 1, 1, '{\"name\":\"Ada\"}');");
    EXPECT_EQ(agree("ada"), "1\n");
}

TEST_F(LogDbTest, ReopeningKeepsEntriesAndRebuildsWatermarks) {
    ASSERT_TRUE(insert(1000, uid(5, 0x000102, 1)));
    ASSERT_TRUE(insert(1001, uid(6, 0x000102, 7)));
    db_.close();
    // Watermarks lost behind our back come back from the entries.
    EXPECT_EQ(cli("DELETE FROM log_watermark; SELECT COUNT(*) FROM log;"), "2\n");
    // Opening alone has to restore the marks; no insert follows that could set them.
    ASSERT_TRUE(db_.open(path_));
    // Device 0x000102 is 258 in decimal, and its mark is the id with the later second, 6.
    EXPECT_EQ(cli("SELECT device_id, max_id FROM log_watermark;"), "258|" + std::to_string(uid(6, 0x000102, 7)) + "\n");
}

TEST_F(LogDbTest, InsertStoresTheEntryAndADuplicateStillSucceeds) {
    const std::int64_t id = uid(100, 0x123456, 9);
    Entry first(1700000000123, id, "{\"user\":\"ann\",\"n\":[1,2]}", 1);
    Entry again(1700000000123, id, "{\"other\":true}", 4);
    Entry no_data(1700000000124, id, nullptr);
    ASSERT_TRUE(db_.insert(first.entry));
    // Same time and id as the first entry, other data and level. The call succeeds, yet the query
    // below still finds the first entry's values: a repeated key does not overwrite.
    EXPECT_TRUE(db_.insert(again.entry));
    // The same id at another time is another key and so a second row. Its missing data is stored
    // as an empty object.
    ASSERT_TRUE(db_.insert(no_data.entry));
    EXPECT_EQ(cli("SELECT time, id, level, origin, type, data FROM log ORDER BY time;"),
              "1700000000123|" + std::to_string(id) + "|1|2|3|{\"user\":\"ann\",\"n\":[1,2]}\n" +
                  "1700000000124|" + std::to_string(id) + "|1|2|3|{}\n");
}

TEST_F(LogDbTest, WatermarkIsTheHighestIdPerDeviceAndMatchesARebuild) {
    // Seconds with the low byte set would leak into a device id taken from
    // 32 bits instead of 24.
    struct Case {
        std::uint32_t seconds;
        std::uint32_t device;
        std::uint8_t sequence;
    } cases[] = {
        {0x12345678, 0x00AA01, 3}, {0x12345600, 0x00AA01, 200}, {0x123456FF, 0x00AA01, 0},
        {0x000000FF, 0xFFFFFF, 1}, {0x00000100, 0xFFFFFF, 1},   {0x000000FF, 0x000001, 255},
    };
    // For device 0x00AA01 the entry of second 0x123456FF wins with sequence 0 over sequence 200 of
    // an earlier second, and it comes after larger and smaller ones alike. Taking 32 bits for the
    // device would turn the last case, second 0xFF and device 1, into device 0xFF000001.
    for (const Case &c : cases)
        ASSERT_TRUE(insert(1000, uid(c.seconds, c.device, c.sequence)));
    const std::string expected = "1|" + std::to_string(uid(0xFF, 1, 255)) + "\n" + std::to_string(0x00AA01) + "|" +
                                 std::to_string(uid(0x123456FF, 0x00AA01, 0)) + "\n" + std::to_string(0xFFFFFF) +
                                 "|" + std::to_string(uid(0x100, 0xFFFFFF, 1)) + "\n";
    const char *query = "SELECT device_id, max_id FROM log_watermark ORDER BY device_id;";
    EXPECT_EQ(cli(query), expected);
    // The marks kept up by the inserts and those computed anew from the entries have to be the
    // same, or a restart would change what is asked of the peers.
    ASSERT_TRUE(db_.rebuild_watermarks());
    EXPECT_EQ(cli(query), expected);

    tul::JsonPtr marks = db_.watermarks();
    ASSERT_TRUE(marks);
    ASSERT_EQ(json_object_array_length(marks.get()), 3u);
    std::string seen;
    // The items and their fields are borrowed from marks and are not released here. The text is
    // built in array order, so the test also requires the devices in ascending order.
    for (std::size_t i = 0; i < 3; ++i) {
        json_object *item = json_object_array_get_idx(marks.get(), i);
        json_object *device = nullptr, *max_id = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(item, "device_id", &device));
        ASSERT_TRUE(json_object_object_get_ex(item, "max_id", &max_id));
        seen += std::to_string(json_object_get_int64(device)) + "|" + std::to_string(json_object_get_int64(max_id)) +
                "\n";
    }
    EXPECT_EQ(seen, expected);
    // This id is negative and has set bits on both sides of the device, so a signed shift without
    // the 24 bit mask would give a wrong number.
    EXPECT_EQ(log_device_id(uid(0xFFFFFFFF, 0xABCDEF, 0xFF)), 0xABCDEF);
}

TEST_F(LogDbTest, DeleteByListTombstonesEveryListedKeyInOneStep) {
    // The fourth key is listed for deletion but has no entry.
    const std::int64_t a = uid(1, 7, 1), b = uid(1, 7, 2), c = uid(1, 7, 3), ghost = uid(1, 7, 4);
    ASSERT_TRUE(insert(10, a));
    ASSERT_TRUE(insert(20, b));
    ASSERT_TRUE(insert(30, c));
    const std::int64_t before = now_ms();
    // The arguments are the method, the listed keys and then the window, which method 1 does not
    // use. The clock is read on either side, so each deletion time has to lie between the two
    // readings, ends included.
    ASSERT_TRUE(db_.run_delete(LogDelete{1, {{10, a}, {30, c}, {40, ghost}}, 0, 0}));
    const std::int64_t after = now_ms();
    EXPECT_EQ(cli("SELECT time FROM log;"), "20\n");
    EXPECT_EQ(cli("SELECT time, id FROM log_tombstone ORDER BY time;"),
              "10|" + std::to_string(a) + "\n30|" + std::to_string(c) + "\n40|" + std::to_string(ghost) + "\n");
    EXPECT_EQ(cli("SELECT COUNT(*) FROM log_tombstone WHERE deleted_at BETWEEN " + std::to_string(before) + " AND " +
                  std::to_string(after) + ";"),
              "3\n");
    EXPECT_TRUE(db_.is_tombstoned(10, a));
    // A key that was not stored gets a tombstone too, so that its entry is refused if it arrives
    // later.
    EXPECT_TRUE(db_.is_tombstoned(40, ghost));
    EXPECT_FALSE(db_.is_tombstoned(20, b));
    EXPECT_FALSE(db_.is_tombstoned(11, a)); // the time is part of the key
    // The watermark keeps what was seen; deleting does not lower it.
    EXPECT_EQ(cli("SELECT max_id FROM log_watermark;"), std::to_string(c) + "\n");
}

TEST_F(LogDbTest, FailedListDeleteLeavesNoTombstones) {
    ASSERT_TRUE(insert(10, uid(1, 7, 1)));
    // A trigger stands in for a disk that refuses the second half.
    ASSERT_EQ(cli("CREATE TRIGGER refuse BEFORE DELETE ON log BEGIN SELECT RAISE(ABORT, 'no'); END;"), "");
    // The trigger aborts only the DELETE statement. Tombstones written before it go away again
    // only if both statements share one transaction that is rolled back.
    EXPECT_FALSE(db_.run_delete(LogDelete{1, {{10, uid(1, 7, 1)}}, 0, 0}));
    EXPECT_EQ(count("log"), "1\n");
    EXPECT_EQ(count("log_tombstone"), "0\n");
}

TEST_F(LogDbTest, DeleteWindowTakesSecondsAndComparesMilliseconds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Start and stop are in seconds, the entry times in milliseconds, and both ends belong to the
    // window. From 1 to 3 is 1000 to 3000 ms, which leaves 999 and 3001. From 2 to 2 takes 2000
    // alone, not the 2999 that lies in the same second. A start after the stop takes nothing.
    struct Case {
        std::int64_t start, stop;
        const char *remaining;
    } cases[] = {
        {1, 3, "999\n3001\n"},
        {0, 1, "2000\n2999\n3000\n3001\n"},
        {3, 1, "999\n1000\n2000\n2999\n3000\n3001\n"},
        {2, 2, "999\n1000\n2999\n3000\n3001\n"},
        {kMin, kMax, ""}, // saturates instead of overflowing
        {kMax / 1000 + 1, kMax, "999\n1000\n2000\n2999\n3000\n3001\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.stop));
        // Both tables are emptied, as the sum at the end of the loop counts on six rows in total.
        ASSERT_EQ(cli("DELETE FROM log; DELETE FROM log_tombstone;"), "");
        std::uint8_t sequence = 0;
        for (std::int64_t time : {999, 1000, 2000, 2999, 3000, 3001})
            ASSERT_TRUE(insert(time, uid(1, 7, ++sequence)));
        // In the last case start times 1000 does not fit into 64 bits. Wrapped around it would be
        // negative and the window would take all six entries; held at the maximum it takes none.
        ASSERT_TRUE(db_.run_delete(LogDelete{2, {}, c.start, c.stop}));
        EXPECT_EQ(cli("SELECT time FROM log ORDER BY time;"), c.remaining);
        // Exactly the deleted rows got tombstones.
        EXPECT_EQ(cli("SELECT COUNT(*) FROM log_tombstone t JOIN log l USING (time, id);"), "0\n");
        // Together with the empty join above this shows that each entry is either still there or
        // has a tombstone, and not both. With the first case that is 2 + 4.
        EXPECT_EQ(std::stoi(count("log")) + std::stoi(count("log_tombstone")), 6);
    }
}

TEST_F(LogDbTest, DeleteAllEmptiesEntriesTombstonesAndWatermarks) {
    ASSERT_TRUE(insert(10, uid(1, 7, 1)));
    ASSERT_TRUE(insert(20, uid(1, 8, 1)));
    ASSERT_TRUE(db_.run_delete(LogDelete{1, {{10, uid(1, 7, 1)}}, 0, 0}));
    // Method 3 leaves nothing behind, not even the tombstone made one line earlier, unlike the
    // other two methods.
    ASSERT_TRUE(db_.run_delete(LogDelete{3, {}, 0, 0}));
    // The three texts are joined, not added up, so each table is checked for itself.
    EXPECT_EQ(count("log") + count("log_tombstone") + count("log_watermark"), "0\n0\n0\n");
    tul::JsonPtr marks = db_.watermarks();
    // An empty array and null differ: with no entries there is still an answer, while null is what
    // a closed database returns.
    ASSERT_TRUE(marks);
    EXPECT_EQ(text_of(marks.get()), "[]");
    EXPECT_FALSE(db_.run_delete(LogDelete{4, {}, 0, 0}));
}

TEST_F(LogDbTest, ParsesAndEncodesLogDeleteObjects) {
    // A field of the wrong type counts as missing: the text "1" as method, an object in place of
    // the entries array, or 1.5 as start. Negative times, the largest id and an empty list are
    // accepted.
    struct Case {
        const char *json;
        bool valid;
        const char *logged; // for the invalid ones
    } cases[] = {
        {R"({"method":1,"entries":[{"time":1,"id":2},{"time":-3,"id":9223372036854775807}]})", true, ""},
        {R"({"method":1,"entries":[]})", true, ""},
        {R"({"method":2,"start":1700000000,"stop":1700000999})", true, ""},
        {R"({"method":3})", true, ""},
        {R"({"method":4})", false, "Unknown log delete method 4\n"},
        {R"({"method":0})", false, "Unknown log delete method 0\n"},
        {R"({})", false, "Could not find key 'method' in parent object\n"},
        {R"({"method":"1"})", false, "Could not find key 'method' in parent object\n"},
        {R"({"method":1})", false, "Could not find key 'entries' in parent object\n"},
        {R"({"method":1,"entries":{"time":1,"id":2}})", false, "Could not find key 'entries' in parent object\n"},
        {R"({"method":1,"entries":[{"time":1}]})", false, "Could not find key 'id' in parent object\n"},
        {R"({"method":1,"entries":[{"id":1}]})", false, "Could not find key 'time' in parent object\n"},
        {R"({"method":2,"start":1})", false, "Could not find key 'stop' in parent object\n"},
        {R"({"method":2,"stop":1,"start":1.5})", false, "Could not find key 'start' in parent object\n"},
        {R"([1])", false, "Could not find key 'method' in parent object\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        tul::JsonPtr object = parse(c.json);
        ASSERT_TRUE(object);
        // Remembered so that a line logged for an earlier case cannot satisfy this one.
        const std::size_t log_before = log_text().size();
        std::optional<LogDelete> request = parse_log_delete(object.get());
        // This has to stop the test when it fails, because the optional is dereferenced below.
        ASSERT_EQ(request.has_value(), c.valid);
        if (c.valid) {
            // Encoding what was parsed has to give the same object again, since peers receive a
            // deletion in this form. The order of the keys does not matter to the comparison.
            tul::JsonPtr back = encode_log_delete(*request);
            EXPECT_TRUE(json_object_equal(back.get(), object.get())) << text_of(back.get());
        } else {
            const std::string logged = log_text().substr(log_before);
            EXPECT_NE(logged.find(std::string("[DATABASE-LOG] ") + c.logged), std::string::npos) << logged;
        }
    }
    EXPECT_FALSE(parse_log_delete(nullptr));
    EXPECT_FALSE(encode_log_delete(LogDelete{7, {}, 0, 0}));
}

TEST_F(LogDbTest, EntriesAndTombstonesAfterAWatermarkFollowTheDeviceInIdOrder) {
    // The ids rise from d1 to d3, but the entries go in as d3, d1, d2, so an answer in insertion
    // order would be noticed.
    const std::int64_t d1 = uid(50, 0x11, 1), d2 = uid(50, 0x11, 2), d3 = uid(51, 0x11, 0), other = uid(52, 0x22, 0);
    ASSERT_TRUE(insert(3000, d3));
    ASSERT_TRUE(insert(1000, d1));
    ASSERT_TRUE(insert(2000, d2));
    ASSERT_TRUE(insert(4000, other));
    // Applying a tombstone also removes the stored entry, which is why d2 is absent from the
    // entries below.
    ASSERT_TRUE(db_.apply_tombstone(2000, d2));
    ASSERT_TRUE(db_.apply_tombstone(4000, other));

    tul::JsonPtr after_none = db_.entries_after(0x11, 0);
    ASSERT_TRUE(after_none);
    const std::string data = R"("data":{"door":1})";
    // The expected text fixes the order of the fields as well as their values.
    auto entry = [&](std::int64_t time, std::int64_t id) {
        return R"({"time":)" + std::to_string(time) + R"(,"id":)" + std::to_string(id) +
               R"(,"level":1,"origin":2,"type":3,)" + data + "}";
    };
    EXPECT_EQ(text_of(after_none.get()), "[" + entry(1000, d1) + "," + entry(3000, d3) + "]");
    // The given id itself is excluded, so an id that was already seen is not sent a second time.
    tul::JsonPtr after_first = db_.entries_after(0x11, d1);
    EXPECT_EQ(text_of(after_first.get()), "[" + entry(3000, d3) + "]");
    tul::JsonPtr after_last = db_.entries_after(0x11, d3);
    EXPECT_EQ(text_of(after_last.get()), "[]");

    tul::JsonPtr tombstones = db_.tombstones_after(0x11, d1);
    EXPECT_EQ(text_of(tombstones.get()), R"([{"time":2000,"id":)" + std::to_string(d2) + "}]");
    tul::JsonPtr none = db_.tombstones_after(0x11, d2);
    EXPECT_EQ(text_of(none.get()), "[]");
    tul::JsonPtr foreign = db_.tombstones_after(0x22, 0);
    EXPECT_EQ(text_of(foreign.get()), R"([{"time":4000,"id":)" + std::to_string(other) + "}]");
}

TEST_F(LogDbTest, StoredDataThatIsNotJsonIsSentAsAString) {
    // Text counts as JSON only if all of it is one value. A parser that stops after the first
    // value would send "{} trailing" as an empty object and lose the rest. Accepted JSON is sent
    // without its extra spaces.
    struct Case {
        const char *stored;
        const char *sent;
    } cases[] = {
        {"{\"a\":[1,{\"b\":null}]}", "{\"a\":[1,{\"b\":null}]}"},
        {"  [1, 2] ", "[1,2]"},
        {"42", "42"},
        {"\"text\"", "\"text\""},
        {"not json", "\"not json\""},
        {"{} trailing", "\"{} trailing\""},
        {"{\"open\":", "\"{\\\"open\\\":\""},
        {"", "\"\""},
    };
    // Rising sequences keep the entries in table order, so the answer at index i belongs to case
    // i.
    std::uint8_t sequence = 0;
    for (const Case &c : cases) {
        const std::int64_t id = uid(9, 0x33, ++sequence);
        std::string literal = c.stored;
        // The text goes between single quotes unescaped, so a new case must not contain a single
        // quote. Writing through the tool gets text into the file that need not be JSON.
        ASSERT_EQ(cli("INSERT INTO log VALUES (1, " + std::to_string(id) + ", 1, 2, 3, '" + literal + "');"), "");
    }
    tul::JsonPtr entries = db_.entries_after(0x33, 0);
    ASSERT_TRUE(entries);
    ASSERT_EQ(json_object_array_length(entries.get()), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].stored);
        json_object *data = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(entries.get(), i), "data", &data));
        EXPECT_EQ(text_of(data), cases[i].sent);
    }
}

TEST_F(LogDbTest, PurgeRemovesTheHundredOldestInsertedAndTombstonesThem) {
    // Times run backwards, so insertion order and time order disagree.
    ASSERT_EQ(cli("BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1149) "
                  "INSERT INTO log SELECT 100000 - i, ((i + 1) << 32) | (5 << 8), 1, 1, 1, '{}' FROM n; COMMIT;"),
              "");
    db_.set_max_logcount(1000);
    ASSERT_TRUE(db_.purge());
    // 1150 is over the maximum, but one step takes only 100. Those are the rows inserted first,
    // with times 100000 down to 99901, so 99900 is the latest one left.
    EXPECT_EQ(count("log"), "1050\n");
    EXPECT_EQ(cli("SELECT MIN(time), MAX(time) FROM log;"), "98851|99900\n");
    EXPECT_EQ(cli("SELECT COUNT(*), MIN(time), MAX(time) FROM log_tombstone;"), "100|99901|100000\n");
    const std::string logged = log_text();
    EXPECT_NE(logged.find("Number of logs is 1150, max is 1000\n"), std::string::npos);
    EXPECT_NE(logged.find("Deleting 100 logs from the log database\n"), std::string::npos);
    EXPECT_NE(logged.find("Older logs where removed to free up space\n"), std::string::npos);

    // At most one batch per step, and nothing once within the maximum.
    ASSERT_TRUE(db_.purge());
    EXPECT_EQ(count("log"), "950\n");
    // The second step went from 1050 to 950 and so below the maximum, since a batch is not cut
    // short at 1000. This third one finds nothing to do.
    ASSERT_TRUE(db_.purge());
    EXPECT_EQ(count("log"), "950\n");
    EXPECT_EQ(count("log_tombstone"), "200\n");

    // Without a maximum the log is not emptied.
    db_.set_max_logcount(0);
    ASSERT_TRUE(db_.purge());
    EXPECT_EQ(count("log"), "950\n");
}

TEST_F(LogDbTest, PurgeDropsTombstonesOlderThanTheOldestEntry) {
    struct Case {
        std::int64_t entry_offset_ms; // of the entries' times from now
        const char *tombstones_left;
    } cases[] = {
        {3600 * 1000, "0\n"}, // everything left was made after the deletion
        {-3600 * 1000, "1\n"},
    };
    // What is compared is the time of the deletion with the time of the oldest entry left. An
    // entry an hour ahead is later than the deletion, so the tombstone goes; one an hour back is
    // earlier, so it stays. This happens although the log is well below its maximum.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry_offset_ms);
        ASSERT_TRUE(db_.run_delete(LogDelete{3, {}, 0, 0}));
        const std::int64_t base = now_ms() + c.entry_offset_ms;
        ASSERT_TRUE(insert(base, uid(1, 9, 1)));
        ASSERT_TRUE(insert(base + 1, uid(1, 9, 2)));
        ASSERT_TRUE(db_.run_delete(LogDelete{1, {{base, uid(1, 9, 1)}}, 0, 0}));
        db_.set_max_logcount(1000);
        ASSERT_TRUE(db_.purge());
        EXPECT_EQ(count("log"), "1\n");
        EXPECT_EQ(count("log_tombstone"), c.tombstones_left);
    }
}

TEST_F(LogDbTest, InlinePurgeRunsInsideTheInsert) {
    db_.set_max_logcount(3);
    for (std::uint8_t i = 1; i <= 4; ++i)
        ASSERT_TRUE(insert(i, uid(1, 9, i)));
    // Setting a maximum does not yet make inserts purge, so the log may stand above it.
    EXPECT_EQ(count("log"), "4\n");
    db_.set_inline_purge(true);
    // The fifth entry makes 5 against a maximum of 3, and a batch of 100 then takes all five, the
    // new one included. The insert still reports success, and the entry is left as a tombstone.
    ASSERT_TRUE(insert(5, uid(1, 9, 5)));
    EXPECT_EQ(count("log"), "0\n");
    EXPECT_EQ(count("log_tombstone"), "5\n");
    ASSERT_TRUE(insert(6, uid(1, 9, 6)));
    EXPECT_EQ(count("log"), "1\n");
}

// The purge decides on a count it keeps rather than counts: every kind of
// write, by this connection or by another one on the same file, must move
// that count as the table moves, or the purge trims too early or too late.
TEST_F(LogDbTest, PurgeDecidesOnTheCountAfterEveryKindOfWrite) {
    // The steps build on each other and on the state the previous purge left, so their order
    // matters.
    struct Step {
        const char *what;
        std::function<void()> write;
        const char *left; // entries after the write and one purge
    };
    std::uint8_t next = 0;
    // The running number goes into both the time and the sequence, so each call makes keys not
    // used before.
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i, ++next)
            ASSERT_TRUE(insert(1000 + next, uid(1, 9, next)));
    };
    db_.set_max_logcount(5);
    // With a maximum of 5 a count one too high empties the log, because a batch of 100 is more
    // than it holds, and a count too low leaves 6 or more. The duplicate shows it: counted, it
    // would make 6 and the result would be 0.
    const Step steps[] = {
        {"five of our own", [&] { add(5); }, "5\n"},
        {"a duplicate is not counted", [&] { ASSERT_TRUE(insert(1000, uid(1, 9, 0))); }, "5\n"},
        {"one over the maximum", [&] { add(1); }, "0\n"},
        {"four again", [&] { add(4); }, "4\n"},
        {"two by another connection",
         [&] { cli("INSERT INTO log VALUES (1, 1, 1, 1, 1, '{}'), (2, 2, 1, 1, 1, '{}');"); }, "0\n"},
        {"six, then one deleted by key",
         [&] {
             add(6);
             ASSERT_TRUE(db_.run_delete(LogDelete{1, {{1000 + next - 1, uid(1, 9, next - 1)}, {1, 99}}, 0, 0}));
         },
         "5\n"},
        {"two at the ends of a window of seconds, deleted by it",
         [&] {
             ASSERT_TRUE(insert(5000, uid(2, 9, 1)));
             ASSERT_TRUE(insert(6000, uid(2, 9, 2)));
             ASSERT_TRUE(db_.run_delete(LogDelete{2, {}, 5, 6}));
         },
         "5\n"},
        {"another connection deletes one, we add one",
         [&] {
             cli("DELETE FROM log WHERE ROWID = (SELECT MIN(ROWID) FROM log);");
             add(1);
         },
         "5\n"},
        {"delete all, then five",
         [&] {
             ASSERT_TRUE(db_.run_delete(LogDelete{3, {}, 0, 0}));
             add(5);
         },
         "5\n"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // An ASSERT that fails inside a step leaves only its lambda, so the test goes on to the
        // purge and the count.
        step.write();
        ASSERT_TRUE(db_.purge());
        EXPECT_EQ(count("log"), step.left) << log_text();
    }
}

// Inserts of several threads at once are committed together: each must be
// stored, and readable by another connection, by the time its insert
// returns; each is inserted once; and the inline purge steps run in the
// order of the inserts, as they would one insert after the other.
TEST_F(LogDbTest, InsertsOfManyThreadsAreEachCommittedWhenTheyReturn) {
    constexpr int kThreads = 8, kEach = 150, kMax = 500;
    db_.set_max_logcount(kMax);
    db_.set_inline_purge(true);
    sqlite3 *raw = nullptr;
    // A connection apart from LogDb's own sees only committed rows, which is what the test needs
    // to know about each insert.
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    DbPtr reader(raw);
    // Lets a read wait up to five seconds for a commit in progress instead of failing with a busy
    // error.
    sqlite3_busy_timeout(reader.get(), 5000);
    // Covers only the shared reader. The inserts run outside it, or they would never meet and be
    // committed together.
    std::mutex reader_mutex;
    std::atomic<int> unseen{0}, failed{0}, not_fresh{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The second comes from the loop and the device from the thread, so no two inserts
                // share an id.
                const std::int64_t id = uid(static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(t + 1), 1);
                Entry e(1000 + i, id);
                // Starts as false, so an insert that does not set it is counted as not fresh.
                bool fresh = false;
                if (!db_.insert(e.entry, &fresh)) {
                    ++failed;
                    continue;
                }
                not_fresh += !fresh;
                // Stored, or already purged with a tombstone left for it.
                std::lock_guard lock(reader_mutex);
                sqlite3_stmt *statement = nullptr;
                sqlite3_prepare_v2(reader.get(),
                                   "SELECT (SELECT COUNT(*) FROM log WHERE id = ?1) + (SELECT COUNT(*) FROM "
                                   "log_tombstone WHERE id = ?1)",
                                   -1, &statement, nullptr);
                sqlite3_bind_int64(statement, 1, id);
                // The sum has to be exactly 1: 0 would mean not committed yet, 2 both stored and
                // tombstoned. If preparing failed the statement is null, the step returns an error
                // and the entry counts as unseen.
                if (sqlite3_step(statement) != SQLITE_ROW || sqlite3_column_int64(statement, 0) != 1)
                    ++unseen;
                sqlite3_finalize(statement);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(unseen.load(), 0);
    EXPECT_EQ(not_fresh.load(), 0);
    // One after the other: past 500 every insert that brings the log to
    // 501 removes 100, so 1200 inserts leave 401 + (1200 - 501) % 100.
    constexpr int kTotal = kThreads * kEach;
    // With 1200 inserts this is 401 + 699 % 100 = 500. Purging once for a whole group of inserts
    // instead of after each would end at another number.
    const int left = kMax + 1 - 100 + (kTotal - kMax - 1) % 100;
    EXPECT_EQ(count("log"), std::to_string(left) + "\n");
    EXPECT_EQ(cli("SELECT (SELECT COUNT(*) FROM log) + (SELECT COUNT(*) FROM log_tombstone);"),
              std::to_string(kTotal) + "\n");
    // The last entry of each thread has second 150 and sequence 1. Purging has removed many
    // entries by then but must not have lowered a mark.
    EXPECT_EQ(cli("SELECT COUNT(*) FROM log_watermark WHERE max_id = (device_id << 8) | (" + std::to_string(kEach) +
                  " << 32) | 1;"),
              std::to_string(kThreads) + "\n");
}

TEST_F(LogDbTest, AClosedDatabaseRefusesWorkAndDoesNotPurge) {
    // TearDown closes the database again, so close has to bear a second call.
    db_.close();
    Entry e(1, uid(1, 1, 1));
    EXPECT_FALSE(db_.insert(e.entry));
    EXPECT_FALSE(db_.run_delete(LogDelete{3, {}, 0, 0}));
    EXPECT_FALSE(db_.watermarks());
    EXPECT_FALSE(db_.entries_after(1, 0));
    EXPECT_FALSE(db_.tombstones_after(1, 0));
    EXPECT_FALSE(db_.apply_tombstone(1, 1));
    EXPECT_FALSE(db_.is_tombstoned(1, 1));
    // With no file open there is nothing to trim, and that is reported as success, unlike the
    // calls that have work to refuse.
    EXPECT_TRUE(db_.purge());
}

} // namespace
} // namespace distridb::test
