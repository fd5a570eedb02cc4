// Change sets captured on real databases, read back into the operations
// of the SQL database event.
#include "db/changeset_event.hpp"

#include "db_fixture.hpp"

namespace distridb::test {
namespace {

using ChangesetEventTest = TwoDatabases;

// Runs SQL on a real database, captures its change set and compares the event made from it as
// compact JSON text, so key order and number format count as well. The second test covers input
// with nothing to convert and input that cannot be read.
std::string plain(json_object *object) { return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN); }

TEST_F(ChangesetEventTest, OperationsCarryChangedColumnsByStorageClass) {
    // These rows are written before the capture, so the event holds only the three operations of
    // the transaction below.
    ASSERT_TRUE(exec(a_, "CREATE TABLE item(id INTEGER PRIMARY KEY, r REAL, b BLOB, n, t TEXT);"
                         "INSERT INTO person VALUES (1, 'ann', 1), (2, 'bob', 2);"));
    Statements s;
    // One value per storage class: the expected types are 4 for 5, 2 for 1.5, 1 for the blob, 0
    // for NULL and 5 for the text. The update lists only the key and the changed column.
    s.add("INSERT INTO item VALUES (5, 1.5, x'00ABff', NULL, 'zo\xC3\xAB');")
        .add("UPDATE person SET level = 3 WHERE id = 1;")
        .add("DELETE FROM person WHERE id = 2;");
    mdbp_transaction t = s.transaction();
    Changeset changes;
    ASSERT_TRUE(a_.run_transaction(t, &changes));
    tul::JsonPtr event = changeset_to_event(changes.data(), changes.size());
    ASSERT_TRUE(event);
    // Tables in the order the session first saw them; rows in key order.
    EXPECT_EQ(plain(event.get()),
              "[{\"tbl\":\"item\",\"op\":0,\"old_values\":[],\"new_values\":["
              "{\"pos\":1,\"type\":4,\"data\":5},{\"pos\":2,\"type\":2,\"data\":1.5},"
              "{\"pos\":3,\"type\":1,\"data\":\"00ABFF\"},{\"pos\":4,\"type\":0,\"data\":0},"
              "{\"pos\":5,\"type\":5,\"data\":\"zo\xC3\xAB\"}]},"
              "{\"tbl\":\"person\",\"op\":1,\"old_values\":[{\"pos\":1,\"type\":4,\"data\":1},"
              "{\"pos\":3,\"type\":4,\"data\":1}],\"new_values\":[{\"pos\":3,\"type\":4,\"data\":3}]},"
              "{\"tbl\":\"person\",\"op\":2,\"old_values\":[{\"pos\":1,\"type\":4,\"data\":2},"
              "{\"pos\":2,\"type\":5,\"data\":\"bob\"},{\"pos\":3,\"type\":4,\"data\":2}],\"new_values\":[]}]");
}

// Empty input gives an empty array, while unreadable input gives null, which deliver_group logs
// instead of sending.
TEST_F(ChangesetEventTest, EmptyAndBrokenChangesets) {
    tul::JsonPtr empty = changeset_to_event(nullptr, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(json_object_array_length(empty.get()), 0u);
    const unsigned char broken[] = {'T', 0x03, 0x01, 'p', 'e', 'r', 's', 'o', 'n', 0, 0x7f, 0x01};
    EXPECT_FALSE(changeset_to_event(broken, sizeof broken));
}

} // namespace
} // namespace distridb::test
