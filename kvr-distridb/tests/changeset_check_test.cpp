// Change sets from peers are checked before the engine reads them: whole
// ones of every kind pass, cut or corrupted ones are refused at once.
#include "db/changeset_check.hpp"
#include "db_fixture.hpp"

#include <string>
#include <vector>

namespace distridb::test {
namespace {

// Whether the engine's own iterator reads the bytes to their end.
bool engine_reads_whole(const std::vector<unsigned char> &bytes) {
    sqlite3_changeset_iter *iter = nullptr;
    if (sqlite3changeset_start(&iter, static_cast<int>(bytes.size()), const_cast<unsigned char *>(bytes.data())) !=
        SQLITE_OK)
        return false;
    int rc;
    int steps = 0;
    while ((rc = sqlite3changeset_next(iter)) == SQLITE_ROW && ++steps < 1000) {
    }
    sqlite3changeset_finalize(iter);
    return rc == SQLITE_DONE;
}

class ChangesetCheck : public TwoDatabases {
  protected:
    std::vector<unsigned char> capture(Statements &statements) {
        Changeset changes;
        mdbp_transaction transaction = statements.transaction();
        EXPECT_TRUE(a_.run_transaction(transaction, &changes));
        auto *begin = static_cast<const unsigned char *>(changes.data());
        return std::vector<unsigned char>(begin, begin + changes.size());
    }
};

TEST_F(ChangesetCheck, EveryKindOfChangePassesAndEveryCutIsRefusedOrWhole) {
    ASSERT_TRUE(exec(a_, "CREATE TABLE item(k INTEGER PRIMARY KEY, t TEXT, b BLOB, r REAL, n);"
                         "CREATE TABLE pair(v, b INTEGER, a INTEGER, PRIMARY KEY(a, b));"));
    Statements first;
    first.add("INSERT INTO person(id, name, level) VALUES (1, 'Ada', 3), (2, 'Bob', NULL)")
        .add("INSERT INTO item VALUES (7, 'text', x'00ff', 2.5, NULL)")
        .add("INSERT INTO pair VALUES ('x', 1, 2), ('y', 2, 1)");
    const std::vector<unsigned char> inserts = capture(first);
    Statements second;
    second.add("UPDATE person SET level = 4 WHERE id = 1").add("DELETE FROM person WHERE id = 2")
        .add("UPDATE item SET b = x'', t = '' WHERE k = 7")
        .add("UPDATE pair SET v = 'z' WHERE a = 2 AND b = 1").add("DELETE FROM pair WHERE a = 1");
    const std::vector<unsigned char> changes = capture(second);

    for (const auto *set : {&inserts, &changes}) {
        ASSERT_FALSE(set->empty());
        EXPECT_TRUE(changeset_well_formed(set->data(), static_cast<int>(set->size())));
        // A prefix either ends on a record boundary (and the engine reads it
        // whole) or is refused; never one the engine would choke on.
        for (std::size_t length = 0; length < set->size(); ++length) {
            std::vector<unsigned char> cut(set->begin(), set->begin() + static_cast<long>(length));
            if (changeset_well_formed(cut.data(), static_cast<int>(cut.size()))) {
                EXPECT_TRUE(engine_reads_whole(cut)) << "length " << length;
            }
        }
    }
}

TEST_F(ChangesetCheck, CorruptChangeSetsAreRefusedWithoutTouchingTheDatabase) {
    const std::vector<std::vector<unsigned char>> cases = {
        {'T', 0x0d, 0x01, 0x00, 0x00, 0x00},            // header cut inside the key flags
        {'T', 0x11, 0x01, 0x00, 0x00, 0x00},            // the same, another count
        {'T', 0x00, 'p', 0},                            // no columns
        {'T', 0x01, 0x01, 0},                           // no table name
        {'T', 0x01, 0x02, 'p', 0},                      // key place beyond the columns
        {18, 0, 5},                                     // a record before any table
        {'T', 0x01, 0x01, 'p', 0, 18, 0, 0},            // undefined value in an insert
        {'T', 0x01, 0x01, 'p', 0, 18, 0, 1, 0, 0},      // integer cut short
        {'T', 0x01, 0x01, 'p', 0, 18, 0, 3, 0x7F, 'a'}, // text longer than the rest
        {'T', 0x01, 0x01, 'p', 0, 18, 0, 6},            // unknown value type
        {'T', 0x01, 0x01, 'p', 0, 40, 0, 5},            // unknown operation
        {'P', 0x01, 0x01, 'p', 0},                      // a patch set, which we never make
    };
    ASSERT_TRUE(exec(a_, "INSERT INTO person(id, name, level) VALUES (1, 'Ada', 3);"));
    for (const auto &bytes : cases) {
        EXPECT_FALSE(changeset_well_formed(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_FALSE(a_.apply_changeset(bytes.data(), static_cast<int>(bytes.size())));
    }
    EXPECT_EQ(rows(path_a_), "1|Ada|3\n");
    EXPECT_TRUE(changeset_well_formed(nullptr, 0)); // nothing to do is fine
}

} // namespace
} // namespace distridb::test
