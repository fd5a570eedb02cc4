// The meta database on real files, read back with the sqlite3 and sqldiff
// command lines.
#include "db/meta_db.hpp"
#include "db_fixture.hpp"

#include <libtul/log.h>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace distridb::test {
namespace {

// What a change set holds, one line per change: "table op col=value ...",
// listing only the columns it carries.
std::vector<std::string> describe(const std::string &changeset) {
    std::vector<std::string> out;
    // The iterator reads straight from the caller's buffer and keeps no copy, so changeset must
    // stay alive and unmodified until the finalize below. The const_cast is there because the C
    // interface takes a plain void pointer.
    sqlite3_changeset_iter *iter = nullptr;
    if (sqlite3changeset_start(&iter, static_cast<int>(changeset.size()), const_cast<char *>(changeset.data())) !=
        SQLITE_OK)
        return {"unreadable"};
    while (sqlite3changeset_next(iter) == SQLITE_ROW) {
        const char *table = nullptr;
        int columns = 0, op = 0, indirect = 0;
        sqlite3changeset_op(iter, &table, &columns, &op, &indirect);
        std::ostringstream line;
        line << table << ' ' << (op == SQLITE_INSERT ? "insert" : op == SQLITE_UPDATE ? "update" : "delete");
        unsigned char *pk = nullptr;
        // SQLite hands back one byte per column, nonzero where the column is part of the primary
        // key. The array belongs to the iterator, so it is not freed here and is fetched again for
        // each change.
        sqlite3changeset_pk(iter, &pk, &columns);
        for (int column = 0; column < columns; ++column) {
            sqlite3_value *value = nullptr;
            // A delete carries old values alone and an insert new ones alone. For an update, a
            // column that did not change leaves value null, which is how it drops out of the line.
            // Renaming alpha to First gives a null new value for column 0, so the old key is
            // fetched, then 1=First, and nothing for column 2: "member update 0=alpha 1=First".
            if (op == SQLITE_DELETE)
                sqlite3changeset_old(iter, column, &value);
            else
                sqlite3changeset_new(iter, column, &value);
            // An update names its row by the old key.
            if (!value && op == SQLITE_UPDATE && pk[column])
                sqlite3changeset_old(iter, column, &value);
            if (value)
                line << ' ' << column << '=' << reinterpret_cast<const char *>(sqlite3_value_text(value));
        }
        out.push_back(line.str());
    }
    sqlite3changeset_finalize(iter);
    return out;
}

// Two databases, a_ and b_, stand for two hosts, alpha and beta. The tests change them through
// MetaDb and check the files from outside with command line tools, so what they see there has been
// committed.
class MetaDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.emplace("distridb-meta-test").ok());
        dir_ = tmp_->str();
        // The database file has a fixed name within its directory, so each side needs a directory
        // of its own.
        std::filesystem::create_directory(dir_ + "/a");
        std::filesystem::create_directory(dir_ + "/b");
        ASSERT_TRUE(MetaDb::path_in(dir_ + "/a", path_a_));
        ASSERT_TRUE(MetaDb::path_in(dir_ + "/b", path_b_));
        log_path_ = dir_ + "/log.txt";
        // The log is redirected before the databases are opened, so that messages from open land
        // in the file log_text reads.
        tul_log_setup("D", log_path_.c_str());
        ASSERT_TRUE(a_.open(path_a_));
        ASSERT_TRUE(b_.open(path_b_));
        a_.set_local_hostname("alpha");
        b_.set_local_hostname("beta");
    }
    // The databases are closed and the log is moved off its file before tmp_ goes, since all of
    // them live in that directory. A test may have closed a_ already, so close has to accept a
    // second call.
    void TearDown() override {
        a_.close();
        b_.close();
        tul_log_setup("N", "stdout");
        tmp_.reset();
    }
    std::string log_text() {
        // Flushes every open output stream of the process; log lines still held in a stdio buffer
        // would otherwise be missing from what is read next.
        fflush(nullptr);
        std::ifstream in(log_path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Reads through a separate sqlite3 process, so uncommitted changes do not show. A member
    // without a serial number ends in a bare bar, as in "peer|Peer|".
    static std::string members(const std::string &path) {
        return sqlite_cli(path, "SELECT hostname, name, serialno FROM member ORDER BY hostname;");
    }
    // sqldiff prints the SQL that would turn A's file into B's, so empty output means equal
    // content. Error messages are merged in, so a failed run does not pass for equality. Without a
    // table name log_state is compared as well, and both sides must then stand at the same
    // position.
    std::string sqldiff(const char *table = nullptr) {
        std::string command = "/usr/bin/sqldiff ";
        if (table)
            command += std::string("--table ") + table + " ";
        return run(command + shell_quoted(path_a_) + " " + shell_quoted(path_b_) + " 2>&1");
    }
    // B takes A's entry as the replication does: the change set, then its
    // place in the log.
    void replicate(const Entry &entry) {
        // A failed ASSERT in here leaves this helper but not the calling test, which carries on
        // with the failure noted.
        ASSERT_TRUE(entry.recorded());
        const int size = static_cast<int>(entry.bytes.size());
        ASSERT_TRUE(b_.apply_changeset(entry.bytes.data(), size));
        ASSERT_TRUE(b_.append_entry(entry.at, entry.type, entry.bytes.data(), size));
    }

    std::optional<test_support::TempDir> tmp_;
    std::string dir_, path_a_, path_b_, log_path_;
    MetaDb a_, b_;
};

TEST_F(MetaDbTest, PathAndSchemaOnDisk) {
    EXPECT_EQ(path_a_, dir_ + "/a/distri-db-meta.db");
    std::string path;
    // The limit of 256 characters is inclusive. No directory of that name is created, so path_in
    // builds the path without needing it to exist.
    EXPECT_FALSE(MetaDb::path_in(std::string(257, 'd'), path));
    EXPECT_TRUE(MetaDb::path_in(std::string(256, 'd'), path));

    // Crash safety: the journal lives on disk, beside the file.
    EXPECT_EQ(sqlite_cli(path_a_, "PRAGMA journal_mode;"), "wal\n");
    // log_state is a single row with id 1, and a new file starts at position (0, 0).
    EXPECT_EQ(sqlite_cli(path_a_, "SELECT id, term, log_index FROM log_state;"), "1|0|0\n");
    // The order matters: these are the columns 0, 1 and 2 that describe prints for a member
    // change.
    EXPECT_EQ(sqlite_cli(path_a_, "SELECT name FROM pragma_table_info('member') ORDER BY cid;"),
              "hostname\nname\nserialno\n");
    // The memory part is no table of the file.
    EXPECT_EQ(sqlite_cli(path_a_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              "log_state\nmember\n");
}

TEST_F(MetaDbTest, ReopenKeepsDataAndRebuildsTheMemoryPart) {
    Entry entry;
    ASSERT_TRUE(a_.store_member("alpha", "Alpha", nullptr, entry));
    ASSERT_TRUE(a_.store_member("peer", "Peer", nullptr, entry));
    bool changed = false;
    // This sets the position held for the peer, not the local one, which is why log_state is still
    // at index 2 after the reopen: one step for each of the two stores.
    ASSERT_TRUE(a_.update_peer("peer", {0, 9}, "", changed));
    a_.close();
    ASSERT_TRUE(a_.open(path_a_));
    a_.set_local_hostname("alpha");

    EXPECT_EQ(sqlite_cli(path_a_, "SELECT id, term, log_index FROM log_state;"), "1|0|2\n");
    EXPECT_EQ(members(path_a_), "alpha|Alpha|\npeer|Peer|\n");
    MemberData data;
    bool found = false;
    ASSERT_TRUE(a_.member_data("peer", data, found));
    ASSERT_TRUE(found); // memberdata row rebuilt from the member table
    EXPECT_EQ(data.name, "Peer");
    EXPECT_EQ(data.position, (Position{0, 0})); // positions of peers live in memory only
    // The log lived in memory too.
    int type = -1;
    std::string bytes;
    // found is still true from the lookup above, so the check below also proves that log_entry
    // writes it. A missing entry is a successful call with found false, not an error.
    ASSERT_TRUE(a_.log_entry({0, 1}, type, bytes, found));
    EXPECT_FALSE(found);
    // And the local position goes on from where it was.
    ASSERT_TRUE(a_.store_member("third", "Third", nullptr, entry));
    EXPECT_EQ(entry.at, (Position{0, 3}));
}

TEST_F(MetaDbTest, FileWithoutSerialnoGainsTheColumn) {
    const std::string old_path = dir_ + "/old.db";
    // A file with the member table but neither the serialno column nor log_state. open has to add
    // what is absent and keep the existing row.
    ASSERT_EQ(sqlite_cli(old_path, "CREATE TABLE member (hostname STRING PRIMARY KEY NOT NULL,name STRING NOT NULL "
                                   "DEFAULT '');INSERT INTO member VALUES ('old', 'Old One');"),
              "");
    MetaDb old;
    ASSERT_TRUE(old.open(old_path));
    EXPECT_EQ(sqlite_cli(old_path, "SELECT hostname, name, serialno FROM member;"), "old|Old One|\n");
    ASSERT_TRUE(old.store_local_serial("old", "SN-7"));
    MemberData data;
    bool found = false;
    ASSERT_TRUE(old.member_data("old", data, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(data.serialno, "SN-7");
    old.close();
}

TEST_F(MetaDbTest, SchemaFailureIsReportedAndLeavesNoConnection) {
    const std::string bad_path = dir_ + "/bad.db";
    // This log_state has no term and log_index columns, so the schema open needs cannot be set up
    // on it.
    ASSERT_EQ(sqlite_cli(bad_path, "CREATE TABLE log_state (id INTEGER PRIMARY KEY, other TEXT);"), "");
    MetaDb bad;
    EXPECT_FALSE(bad.open(bad_path));
    EXPECT_NE(log_text().find("Could not create the meta database schema ("), std::string::npos);
    Position position;
    // After a failed open the object behaves as a closed one: reads and writes return false.
    EXPECT_FALSE(bad.local_position(position));
    Entry entry;
    EXPECT_FALSE(bad.store_member("x", "X", nullptr, entry));
}

TEST_F(MetaDbTest, MemberChangesReplicateAsChangeSets) {
    Entry entry;
    const std::string serial = "SN-1";
    ASSERT_TRUE(a_.store_member("alpha", "Alpha", &serial, entry));
    EXPECT_EQ(entry.type, kEntryMeta);
    EXPECT_EQ(entry.prev, (Position{0, 0}));
    EXPECT_EQ(entry.at, (Position{0, 1}));
    // Only the member table: neither log_state nor the memory part.
    EXPECT_EQ(describe(entry.bytes), std::vector<std::string>{"member insert 0=alpha 1=Alpha 2=SN-1"});
    replicate(entry);
    // Compares all tables, so it also depends on replicate appending the entry: applying the
    // change set alone would leave B's log_state at (0, 0).
    EXPECT_EQ(sqldiff(), "");

    // Storing a known member renames it: the change carries the name only.
    const std::string other_serial = "SN-2";
    // A different serial number is passed on purpose. It is ignored for a member that exists, so B
    // still shows SN-1 afterwards.
    ASSERT_TRUE(a_.store_member("alpha", "First", &other_serial, entry));
    EXPECT_EQ(entry.at, (Position{0, 2}));
    EXPECT_EQ(describe(entry.bytes), std::vector<std::string>{"member update 0=alpha 1=First"});
    replicate(entry);
    EXPECT_EQ(members(path_b_), "alpha|First|SN-1\n");

    ASSERT_TRUE(a_.store_member("gamma", "Gamma", nullptr, entry));
    replicate(entry);
    ASSERT_TRUE(a_.rename_member("gamma", "Third", entry));
    EXPECT_EQ(describe(entry.bytes), std::vector<std::string>{"member update 0=gamma 1=Third"});
    replicate(entry);
    ASSERT_TRUE(a_.delete_member("alpha", entry));
    // A delete carries the whole old row and not just the key, which lets the applying side notice
    // that its own row differs.
    EXPECT_EQ(describe(entry.bytes), std::vector<std::string>{"member delete 0=alpha 1=First 2=SN-1"});
    replicate(entry);
    EXPECT_EQ(sqldiff(), "");
    EXPECT_EQ(members(path_b_), "gamma|Third|\n");
    MemberData data;
    // Starts as the opposite of the expected result, so a call that left it untouched would fail
    // the check.
    bool found = true;
    ASSERT_TRUE(b_.member_data("alpha", data, found));
    EXPECT_FALSE(found);
    ASSERT_TRUE(b_.member_data("gamma", data, found));
    EXPECT_TRUE(found); // the peer's change set filled B's memory part
}

TEST_F(MetaDbTest, ChangesThatChangeNothingRecordNothing) {
    Entry entry;
    ASSERT_TRUE(a_.store_member("alpha", "Alpha", nullptr, entry));
    // Each change must succeed and yet leave its Entry unrecorded; having nothing to do is not an
    // error.
    struct Case {
        const char *what;
        std::function<bool(Entry &)> change;
    } cases[] = {
        {"same name again", [&](Entry &e) { return a_.store_member("alpha", "Alpha", nullptr, e); }},
        {"rename to the same name", [&](Entry &e) { return a_.rename_member("alpha", "Alpha", e); }},
        {"rename of an unknown member", [&](Entry &e) { return a_.rename_member("nobody", "X", e); }},
        {"delete of an unknown member", [&](Entry &e) { return a_.delete_member("nobody", e); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Entry nothing;
        ASSERT_TRUE(c.change(nothing));
        EXPECT_FALSE(nothing.recorded());
    }
    Position position;
    ASSERT_TRUE(a_.local_position(position));
    EXPECT_EQ(position, (Position{0, 1}));
}

TEST_F(MetaDbTest, LocalEntriesAdvanceThePositionAndTheLog) {
    Entry entry;
    ASSERT_TRUE(a_.store_member("alpha", "Alpha", nullptr, entry)); // (0, 1)
    const std::string change = "sql change set bytes";
    ASSERT_TRUE(a_.append_local_entry(kEntrySql, change.data(), static_cast<int>(change.size()), entry));
    EXPECT_EQ(entry.prev, (Position{0, 1}));
    EXPECT_EQ(entry.at, (Position{0, 2}));
    EXPECT_EQ(entry.type, kEntrySql);
    EXPECT_EQ(entry.bytes, change);
    EXPECT_EQ(sqlite_cli(path_a_, "SELECT id, term, log_index FROM log_state;"), "1|0|2\n");

    int type = -1;
    std::string bytes;
    bool found = false;
    ASSERT_TRUE(a_.log_entry({0, 2}, type, bytes, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(type, kEntrySql);
    EXPECT_EQ(bytes, change);
    // Member changes and SQL changes share one log and one run of indexes, told apart by the type.
    ASSERT_TRUE(a_.log_entry({0, 1}, type, bytes, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(type, kEntryMeta);

    MemberData data;
    ASSERT_TRUE(a_.member_data("alpha", data, found));
    // alpha is the local hostname given in SetUp, so its memberdata row moves along with the local
    // position.
    EXPECT_EQ(data.position, (Position{0, 2})); // the local member follows

    // A peer's entry is recorded at its own position.
    ASSERT_TRUE(a_.append_entry({3, 7}, kEntrySql, change.data(), static_cast<int>(change.size())));
    Position position;
    ASSERT_TRUE(a_.local_position(position));
    // The peer's position becomes the local one, and the next local entry continues from it: same
    // term 3, index 7 + 1 = 8.
    EXPECT_EQ(position, (Position{3, 7}));
    ASSERT_TRUE(a_.append_local_entry(kEntrySql, change.data(), static_cast<int>(change.size()), entry));
    EXPECT_EQ(entry.at, (Position{3, 8}));
    // A concurrent peer entry at a position that is taken is taken in
    // without breaking: the first record stays and the position holds.
    EXPECT_TRUE(a_.append_entry({3, 8}, kEntrySql, "x", 1));
    ASSERT_TRUE(a_.local_position(position));
    EXPECT_EQ(position, (Position{3, 8}));
    ASSERT_TRUE(a_.log_entry({3, 8}, type, bytes, found));
    EXPECT_EQ(bytes, change);
    // A late one never moves the position back.
    EXPECT_TRUE(a_.append_entry({3, 5}, kEntrySql, "late", 4));
    ASSERT_TRUE(a_.local_position(position));
    EXPECT_EQ(position, (Position{3, 8}));
    ASSERT_TRUE(a_.member_data("alpha", data, found));
    EXPECT_EQ(data.position, (Position{3, 8}));
    ASSERT_TRUE(a_.log_entry({3, 5}, type, bytes, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(bytes, "late");

    // Nothing to record: no entry, no step.
    ASSERT_TRUE(a_.append_local_entry(kEntrySql, nullptr, 0, entry));
    // entry still held (3, 8) from the earlier call, so the call must clear it even when it
    // records nothing.
    EXPECT_FALSE(entry.recorded());
    ASSERT_TRUE(a_.local_position(position));
    EXPECT_EQ(position, (Position{3, 8}));
}

TEST_F(MetaDbTest, PeerPositionAndSerial) {
    Entry entry;
    ASSERT_TRUE(a_.store_member("peer", "Peer", nullptr, entry));
    // The cases run in order on the same row, each compared with the state the previous one left.
    // The second repeats the first exactly and so reports no change.
    struct Case {
        const char *what;
        Position position;
        const char *serialno;
        bool changed;
    } cases[] = {
        {"first heartbeat", {0, 4}, "SN-P", true},
        {"same position", {0, 4}, "SN-P", false},
        {"index moved", {0, 5}, "SN-P", true},
        {"term moved", {1, 5}, "SN-Q", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Preset to the wrong answer, so the check fails if update_peer does not write it.
        bool changed = !c.changed;
        ASSERT_TRUE(a_.update_peer("peer", c.position, c.serialno, changed));
        EXPECT_EQ(changed, c.changed);
        MemberData data;
        bool found = false;
        ASSERT_TRUE(a_.member_data("peer", data, found));
        EXPECT_EQ(data.position, c.position);
        EXPECT_EQ(members(path_a_), std::string("peer|Peer|") + c.serialno + "\n");
    }
    bool changed = true;
    // An unknown host is not an error, but it adds no member and reports no change.
    ASSERT_TRUE(a_.update_peer("stranger", {0, 1}, "SN-S", changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(members(path_a_), "peer|Peer|SN-Q\n");
}

TEST_F(MetaDbTest, ConflictingPeerChangeSetsFollowTheRules) {
    Entry entry;
    ASSERT_TRUE(a_.store_member("gamma", "From A", nullptr, entry));
    Entry on_b;
    ASSERT_TRUE(b_.store_member("gamma", "From B", nullptr, on_b));
    // The same key on both sides: the peer's row wins.
    ASSERT_TRUE(b_.apply_changeset(entry.bytes.data(), static_cast<int>(entry.bytes.size())));
    EXPECT_EQ(sqldiff("member"), "");
    // A delete of a row B no longer has is left out, not failed.
    ASSERT_TRUE(a_.delete_member("gamma", entry));
    // Both sides delete their own row, so A's delete finds nothing on B. The 2 in the log line is
    // SQLITE_CHANGESET_NOTFOUND.
    ASSERT_TRUE(b_.delete_member("gamma", on_b));
    EXPECT_TRUE(b_.apply_changeset(entry.bytes.data(), static_cast<int>(entry.bytes.size())));
    EXPECT_NE(log_text().find("A conflict (2) occurred while applying the changeset\n"), std::string::npos);
    // Not a change set at all.
    EXPECT_FALSE(b_.apply_changeset("garbage!", 8));
    EXPECT_NE(log_text().find("Could not apply the meta changeset ("), std::string::npos);
}

TEST_F(MetaDbTest, ResetEmptiesEverything) {
    Entry entry;
    ASSERT_TRUE(a_.store_member("alpha", "Alpha", nullptr, entry));
    ASSERT_TRUE(a_.store_member("peer", "Peer", nullptr, entry));
    ASSERT_TRUE(a_.append_entry({2, 9}, kEntrySql, "x", 1));
    ASSERT_TRUE(a_.reset());

    EXPECT_EQ(sqlite_cli(path_a_, "SELECT id, term, log_index FROM log_state;"), "1|0|0\n");
    EXPECT_EQ(members(path_a_), "");
    // A value the reset cannot produce, so (0, 0) must really have been read.
    Position position{5, 5};
    ASSERT_TRUE(a_.local_position(position));
    EXPECT_EQ(position, (Position{0, 0}));
    bool found = true;
    int type = 0;
    std::string bytes;
    ASSERT_TRUE(a_.log_entry({2, 9}, type, bytes, found));
    EXPECT_FALSE(found);
    // memberdata is empty too: a member stored again starts from nothing,
    // and the first entry after the reset is (0, 1).
    ASSERT_TRUE(a_.store_member("alpha", "Alpha", nullptr, entry));
    EXPECT_EQ(entry.at, (Position{0, 1}));
}

TEST_F(MetaDbTest, TheMemoryLogKeepsOnlyTheNewestEntries) {
    EXPECT_EQ(MetaDb::kLogKeep, 10000);
    // A small limit brings trimming within reach of ten entries.
    a_.set_log_keep(5);
    Entry entry;
    ASSERT_TRUE(a_.store_member("alpha", "Alpha", nullptr, entry)); // (0, 1)
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(a_.append_local_entry(kEntrySql, "local", 5, entry)); // up to (0, 7)
    // With five kept, 8 leaves 4 to 8 and 9 leaves 5 to 9. Entry 3 is gone by then, so its late
    // arrival is recorded anew and pushes out 5. Trimming by index would have dropped 3 at once.
    for (std::int64_t index : {8, 9, 3})
        ASSERT_TRUE(a_.append_entry({0, index}, kEntrySql, "peer", 4));
    // Newest by arrival: 6, 7, 8, 9 and the late 3.
    for (std::int64_t index = 1; index <= 9; ++index) {
        int type = -1;
        std::string bytes;
        bool found = false;
        ASSERT_TRUE(a_.log_entry({0, index}, type, bytes, found));
        EXPECT_EQ(found, index >= 6 || index == 3) << index;
    }
    Position position;
    ASSERT_TRUE(a_.local_position(position));
    // The position is independent of trimming and of the late 3; it stays at the furthest entry.
    EXPECT_EQ(position, (Position{0, 9}));
}

TEST_F(MetaDbTest, FailedResetLeavesNoOpenTransaction) {
    Entry entry;
    ASSERT_TRUE(a_.store_member("alpha", "Alpha", nullptr, entry));
    // Another process holds the write lock for longer than the busy
    // handler waits: the reset fails inside its transaction.
    const std::string script = dir_ + "/hold.sh";
    {
        // The background shell takes the write lock and holds it for three seconds. The half
        // second pause lets it get the lock before the script returns, so about 2.5 seconds remain
        // for the reset to run into; a busy wait longer than that would make the reset succeed.
        // Output goes to /dev/null so that run has no pipe left open to wait for.
        std::ofstream out(script);
        out << "( echo 'BEGIN IMMEDIATE;'; sleep 3; echo 'COMMIT;' ) | /usr/bin/sqlite3 " << shell_quoted(path_a_)
            << " >/dev/null 2>&1 &\nsleep 0.5\n";
    }
    run("/bin/sh " + shell_quoted(script));
    EXPECT_FALSE(a_.reset());
    EXPECT_NE(log_text().find("Could not reset the meta database ("), std::string::npos);
    // Once the other writer is gone, changes commit again (no transaction
    // was left open to swallow them).
    for (int i = 0; i < 60 && sqlite_cli(path_a_, "BEGIN IMMEDIATE; COMMIT;") != ""; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(a_.store_member("peer", "Peer", nullptr, entry));
    // Closing before the read is what proves the commit: a store made inside a leftover
    // transaction would be rolled back here and peer would be missing. alpha is still listed
    // because the failed reset removed nothing.
    a_.close();
    EXPECT_EQ(members(path_a_), "alpha|Alpha|\npeer|Peer|\n");
}

} // namespace
} // namespace distridb::test
