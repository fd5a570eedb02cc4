// The records, their binding and freeing, and the uid texts, through the
// shared library's exported interface.
#include <libmdbp/mdbp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

namespace {

// Binding appends to values in call order. The second bind of index 4 doesn't replace the first:
// values[3] keeps -7 and values[6] is a new entry with the same index, which makes the count 7 for
// six parameters.
TEST(Statement, BindsEveryTypeInOrderAndFreesToZero) {
    mdbp_statement st{};
    ASSERT_EQ(mdbp_sql_prepare_statement(&st, "INSERT INTO t VALUES (?,?,?,?,?,?,?)"), 1);
    const std::uint8_t bytes[] = {0x00, 0xFF, 0x10};
    ASSERT_EQ(mdbp_sql_bind_null(&st, 1), 1);
    ASSERT_EQ(mdbp_sql_bind_blob(&st, 2, bytes, sizeof bytes), 1);
    ASSERT_EQ(mdbp_sql_bind_double(&st, 3, 2.5), 1);
    ASSERT_EQ(mdbp_sql_bind_int(&st, 4, -7), 1);
    ASSERT_EQ(mdbp_sql_bind_int64(&st, 5, INT64_MIN), 1);
    ASSERT_EQ(mdbp_sql_bind_text(&st, 6, "héllo"), 1);
    ASSERT_EQ(mdbp_sql_bind_int(&st, 4, 8), 1); // the same index again is sent again
    ASSERT_EQ(st.value_count, 7u);

    EXPECT_EQ(st.values[0].type, MDBP_TYPE_NULL);
    EXPECT_EQ(st.values[1].type, MDBP_TYPE_BLOB);
    EXPECT_EQ(st.values[1].length, 3u);
    EXPECT_NE(st.values[1].value.blob, bytes); // a copy
    EXPECT_EQ(std::memcmp(st.values[1].value.blob, bytes, 3), 0);
    EXPECT_EQ(st.values[2].value.real, 2.5);
    EXPECT_EQ(st.values[3].value.int32, -7);
    EXPECT_EQ(st.values[4].value.int64, INT64_MIN);
    EXPECT_EQ(st.values[5].type, MDBP_TYPE_TEXT);
    // The length counts bytes and includes the terminator. In UTF-8 é takes two bytes, so it is 6
    // + 1 = 7.
    EXPECT_EQ(st.values[5].length, std::strlen("héllo") + 1);
    EXPECT_STREQ(st.values[5].value.text, "héllo");
    EXPECT_EQ(st.values[6].index, 4);
    // Stops before slot 6, whose index repeats 4 and so breaks the i + 1 pattern.
    for (std::uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(st.values[i].index, static_cast<std::int32_t>(i + 1));

    // Preparing again clears the values.
    ASSERT_EQ(mdbp_sql_prepare_statement(&st, "SELECT 1"), 1);
    EXPECT_EQ(st.value_count, 0u);
    EXPECT_STREQ(st.sql, "SELECT 1");

    mdbp_free_statement(&st);
    // Comparing the raw bytes checks the whole record at once, so the pointers and the count must
    // all be back to zero. That is also what lets the second free find nothing to release.
    const mdbp_statement zero{};
    EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);
    mdbp_free_statement(&st); // twice is harmless
    mdbp_free_statement(nullptr);
}

// A null pointer is accepted only together with length 0, and the value keeps its blob type
// instead of turning into a null value. With length 4 the bind returns 0.
TEST(Statement, EmptyBlobStaysABlob) {
    mdbp_statement st{};
    ASSERT_EQ(mdbp_sql_prepare_statement(&st, "SELECT ?"), 1);
    ASSERT_EQ(mdbp_sql_bind_blob(&st, 1, nullptr, 0), 1);
    EXPECT_EQ(st.values[0].type, MDBP_TYPE_BLOB);
    EXPECT_EQ(st.values[0].length, 0u);
    EXPECT_EQ(mdbp_sql_bind_blob(&st, 2, nullptr, 4), 0); // bytes missing
    mdbp_free_statement(&st);
}

TEST(Transaction, AppendsStatementsAndFreesThem) {
    mdbp_transaction tx{};
    for (int i = 0; i < 20; ++i) {
        // The pointer is fetched anew on each pass and used only within it; later reads go through
        // tx.statements.
        mdbp_statement *st = mdbp_sql_transaction_new_statement(&tx);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(st->sql, nullptr);
        ASSERT_EQ(mdbp_sql_prepare_statement(st, "INSERT INTO t VALUES (?)"), 1);
        // The string from std::to_string is destroyed when this statement ends, so reading "19"
        // after the loop works only because binding copied the text.
        ASSERT_EQ(mdbp_sql_bind_text(st, 1, std::to_string(i).c_str()), 1);
    }
    EXPECT_EQ(tx.statement_count, 20u);
    EXPECT_STREQ(tx.statements[19].values[0].value.text, "19");
    mdbp_free_transaction(&tx);
    EXPECT_EQ(tx.statement_count, 0u);
    EXPECT_EQ(tx.statements, nullptr);
}

// A column is found by its index field: column 3 is old_values[1] but new_values[0]. The result
// points into the operation's own array, so it is not freed separately. The arrays here are on the
// stack, so op must not be freed either.
TEST(Operation, FindsColumnsByNumberInOldOrNewValues) {
    mdbp_value old_values[2] = {};
    old_values[0].index = 1;
    old_values[1].index = 3;
    mdbp_value new_values[1] = {};
    new_values[0].index = 3;
    mdbp_operation op{};
    op.op = MDBP_OP_UPDATE;
    op.old_value_count = 2;
    op.old_values = old_values;
    op.new_value_count = 1;
    op.new_values = new_values;
    EXPECT_EQ(mdbp_operation_get_column(&op, 1, 3), &old_values[1]);
    EXPECT_EQ(mdbp_operation_get_column(&op, 0, 3), &new_values[0]);
    EXPECT_EQ(mdbp_operation_get_column(&op, 0, 1), nullptr); // unchanged column: absent
    EXPECT_EQ(mdbp_operation_get_column(&op, 1, 2), nullptr);
    EXPECT_EQ(mdbp_operation_get_column(nullptr, 1, 1), nullptr);
}

TEST(LogAndNamespace, FreeReleasesOwnedParts) {
    mdbp_log entry{};
    entry.data = json_object_new_object();
    // Takes a second reference. mdbp_free_log gives back one, and the object lives until kept is
    // released; if it gave back more, the type check below would read freed memory.
    json_object *kept = json_object_get(entry.data);
    mdbp_free_log(&entry);
    EXPECT_EQ(entry.data, nullptr);
    // The caller's own reference is still alive.
    EXPECT_TRUE(json_object_is_type(kept, json_type_object));
    json_object_put(kept);

    mdbp_namespace ns{};
    std::memcpy(ns.name, "ABCD", 4);
    // The key is made with strdup because mdbp_free_namespace releases it; a string literal could
    // not be freed.
    ns.key = strdup("secret");
    mdbp_free_namespace(&ns);
    EXPECT_EQ(ns.key, nullptr);
}

// Text that isn't wholly a decimal number in 64-bit range gives 0, with no clamping and no partial
// result: 12x is not read as 12. A caller can't tell such a 0 from the valid text "0".
TEST(Uid, DecimalTextAndJson) {
    struct Case {
        const char *text;
        std::int64_t uid;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"-42", -42},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0}, // out of range
        {"", 0},
        {"12x", 0},
        {"abc", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mdbp_str_to_uid(c.text), c.uid) << c.text;
    EXPECT_EQ(mdbp_str_to_uid(nullptr), 0);

    // A uid is written to JSON as a string, but both a string and an integer are read back. The
    // text from json_object_get_string belongs to the object, so it is checked before the object
    // is released.
    json_object *text = mdbp_uid_to_json_obj(-1234567890123LL);
    EXPECT_STREQ(json_object_get_string(text), "-1234567890123");
    EXPECT_EQ(mdbp_json_obj_to_uid(text), -1234567890123LL);
    json_object_put(text);
    json_object *number = json_object_new_int64(77);
    EXPECT_EQ(mdbp_json_obj_to_uid(number), 77);
    json_object_put(number);
}

TEST(Uuid, WritesTheLayoutAndReadsItBack) {
    // Room for 36 characters and the terminator.
    char uuid[37];
    // The uid's bytes go in from the high end: 01 ends the third group after 40, 23 ends the
    // fourth after 80, and 456789ABCDEF fills the last group.
    mdbp_uid_to_uuid(uuid, 0x0123456789ABCDEFLL);
    EXPECT_STREQ(uuid, "00000000-0000-4001-8023-456789ABCDEF");

    // The extremes and the negative values check that the sign bit survives the round trip.
    const std::int64_t uids[] = {0, 1, -1, INT64_MIN, INT64_MAX, 0x65B9D80012345600LL, mdbp_uid_generate()};
    for (std::int64_t uid : uids) {
        mdbp_uid_to_uuid(uuid, uid);
        EXPECT_EQ(std::strlen(uuid), 36u);
        EXPECT_EQ(mdbp_uuid_to_uid(uuid), uid) << uuid;
    }

    // The version digit must be 4 and the top two bits of the fourth group must be 10: B is 1011
    // and passes, C is 1100 and fails. B gives the same uid as 8, so the two bits below aren't
    // part of it. Refused text gives 0, which is also a valid uid.
    struct Case {
        const char *text;
        std::int64_t uid;
    } cases[] = {
        {"00000000-0000-4001-8023-456789abcdef", 0x0123456789ABCDEFLL}, // lower case
        {"FFFFFFFF-FFFF-4001-8023-456789ABCDEF", 0x0123456789ABCDEFLL}, // bytes 0-5 ignored
        {"00000000-0000-4001-B023-456789ABCDEF", 0x0123456789ABCDEFLL}, // variant 10xx
        {"00000000-0000-5001-8023-456789ABCDEF", 0},                    // version 5
        {"00000000-0000-4001-C023-456789ABCDEF", 0},                    // variant 11xx
        {"00000000-0000-4001-8023-456789ABCDE", 0},                     // short
        {"00000000-0000-4001-8023-456789ABCDEF0", 0},                   // long
        {"00000000-0000-4001-8023-456789ABCDEG", 0},                    // not hex
        {"00000000+0000-4001-8023-456789ABCDEF", 0},
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mdbp_uuid_to_uid(c.text), c.uid) << c.text;
    EXPECT_EQ(mdbp_uuid_to_uid(nullptr), 0);
}

// Depends on no database having been opened in this process, since the failing call on the second
// thread needs that state.
TEST(Status, IsKeptPerThread) {
    mdbp_statement st{};
    ASSERT_EQ(mdbp_sql_prepare_statement(&st, "SELECT 1"), 1);
    EXPECT_EQ(mdbp_status(), 0);
    EXPECT_STREQ(mdbp_status_msg(), "");
    EXPECT_EQ(mdbp_status_last_rowid(), -1);

    // A local call before connecting fails on the other thread only.
    std::int32_t other_code = 0;
    // The message is copied into a string inside the thread, because the status it comes from
    // belongs to that thread.
    std::string other_msg;
    std::thread other([&] {
        EXPECT_EQ(mdbp_sql_local_run_query("SELECT 1"), 0);
        other_code = mdbp_status();
        other_msg = mdbp_status_msg();
    });
    // The join must come before the reads, as the thread writes both variables through references.
    // Afterwards this thread's status must still be 0 with an empty message.
    other.join();
    EXPECT_EQ(other_code, 1);
    EXPECT_EQ(other_msg, "The database is not yet opened");
    EXPECT_EQ(mdbp_status(), 0);
    EXPECT_STREQ(mdbp_status_msg(), "");
    mdbp_free_statement(&st);
}

} // namespace
