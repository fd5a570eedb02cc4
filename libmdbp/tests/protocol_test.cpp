// The JSON objects of the protocol: what the client writes, and how it
// reads what the server sends, with the texts written out by hand.
#include <libmdbp/protocol.hpp>
#include <libmdbp/sql.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Feeds C structs to the encoders and parsed literals to the decoders, then compares the results
// with values spelled out in each test. Encoder output is compared as parsed JSON, so spacing and
// key order do not matter, and decoder output is checked field by field. The helper here parses
// the literals; a malformed one is reported, but the test goes on with a null pointer. JSON trees
// belong to their JsonPtr handles, while memory inside a decoded struct is released by hand after
// a successful decode. Several tests reuse one struct across calls, so leftovers from an earlier
// decode would show.
tul::JsonPtr json(const char *text) {
    tul::JsonPtr value(json_tokener_parse(text));
    EXPECT_TRUE(value) << text;
    return value;
}

// Borrows got, so a temporary handle's get() works within the same full expression. Array order
// counts in this comparison, and an integer does not equal a double of the same value.
void expect_json_eq(json_object *got, const char *expected) {
    tul::JsonPtr want = json(expected);
    EXPECT_TRUE(json_object_equal(got, want.get())) << mdbp::to_text(got) << "\n" << expected;
}

TEST(Encode, StatementWithEveryValueType) {
    mdbp_transaction tx{};
    mdbp_statement *st = mdbp_sql_transaction_new_statement(&tx);
    ASSERT_EQ(mdbp_sql_prepare_statement(st, "INSERT INTO t VALUES (?,?,?,?,?,?,?)"), 1);
    // The leading zero byte would cut the blob short if it were handled as a C string, and 0x0F
    // must keep its leading zero digit.
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
    mdbp_sql_bind_null(st, 1);
    mdbp_sql_bind_blob(st, 2, bytes, 3);
    // A null pointer with length 0 binds an empty blob, written as type 1 with an empty string,
    // which differs from the type 0 null at position 1.
    mdbp_sql_bind_blob(st, 3, nullptr, 0);
    mdbp_sql_bind_double(st, 4, 0.25);
    // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int.
    mdbp_sql_bind_int(st, 5, -2147483647 - 1);
    // This is 2^53 + 1, which a double cannot hold: a trip through one would give
    // 9007199254740992.
    mdbp_sql_bind_int64(st, 6, 9007199254740993LL);
    mdbp_sql_bind_text(st, 7, "a\"b");
    tul::JsonPtr encoded = mdbp::encode_transaction(tx);
    ASSERT_TRUE(encoded);
    expect_json_eq(encoded.get(), R"J([{"stmt": "INSERT INTO t VALUES (?,?,?,?,?,?,?)", "values": [
        {"pos": 1, "type": 0, "data": 0},
        {"pos": 2, "type": 1, "data": "00AB0F"},
        {"pos": 3, "type": 1, "data": ""},
        {"pos": 4, "type": 2, "data": 0.25},
        {"pos": 5, "type": 3, "data": -2147483648},
        {"pos": 6, "type": 4, "data": 9007199254740993},
        {"pos": 7, "type": 5, "data": "a\"b"}]}])J");
    // Large 64-bit integers survive as text, not through a double.
    EXPECT_NE(mdbp::to_text(encoded.get()).find("9007199254740993"), std::string::npos);

    // And the statement reads back to the same values.
    mdbp_statement back{};
    // The array keeps ownership of the element it returns, so encoded has to stay alive for this
    // call.
    ASSERT_TRUE(mdbp::decode_statement(json_object_array_get_idx(encoded.get(), 0), back));
    ASSERT_EQ(back.value_count, 7u);
    // Bind positions count from 1 and the array from 0, so the blob bound at position 2 is
    // values[1].
    EXPECT_EQ(back.values[1].length, 3u);
    EXPECT_EQ(std::memcmp(back.values[1].value.blob, bytes, 3), 0);
    EXPECT_EQ(back.values[2].type, MDBP_TYPE_BLOB);
    EXPECT_EQ(back.values[2].length, 0u);
    EXPECT_EQ(back.values[3].value.real, 0.25);
    EXPECT_EQ(back.values[4].value.int32, -2147483647 - 1);
    EXPECT_EQ(back.values[5].value.int64, 9007199254740993LL);
    EXPECT_STREQ(back.values[6].value.text, "a\"b");
    // A text's length includes its terminator: three characters and the zero byte make 4, while
    // the three-byte blob above has length 3.
    EXPECT_EQ(back.values[6].length, 4u);
    mdbp_free_statement(&back);
    mdbp_free_transaction(&tx);
}

TEST(Encode, LogEntryAndDeletes) {
    // Time and id both exceed 32 bits, so a narrowing would show: 0x112345600 is 4600387072. The
    // null data pointer must come out as an empty object.
    mdbp_log entry{1700000000123LL, 0x0000000112345600LL, 2, 3, 4, nullptr};
    expect_json_eq(mdbp::encode_log(entry).get(),
                   R"({"time":1700000000123,"id":4600387072,"level":2,"origin":3,"type":4,"data":{}})");
    // The entry owns this string. The encoded tree dies at the end of the next statement, yet the
    // entry is still freed below, so encoding must not use up the entry's reference.
    entry.data = json_object_new_string("x");
    expect_json_eq(mdbp::encode_log(entry).get(),
                   R"({"time":1700000000123,"id":4600387072,"level":2,"origin":3,"type":4,"data":"x"})");
    // Deletion by entries sends time and id alone; the other fields of each log must not appear in
    // the output.
    mdbp_log entries[2] = {{1, 2, 0, 0, 0, nullptr}, {3, 4, 0, 0, 0, nullptr}};
    expect_json_eq(mdbp::encode_log_delete_entries(entries, 2).get(),
                   R"({"method":1,"entries":[{"time":1,"id":2},{"time":3,"id":4}]})");
    expect_json_eq(mdbp::encode_log_delete_window(10, 20).get(), R"({"method":2,"start":10,"stop":20})");
    expect_json_eq(mdbp::encode_log_delete_all().get(), R"({"method":3})");
    mdbp_free_log(&entry);
}

TEST(DecodeValue, AcceptsAndRefuses) {
    // Each row pairs one object with the expected verdict. The integer rows sit on the limits:
    // 2147483648 is one past the 32-bit maximum and must be refused, while -9223372036854775808 is
    // the lowest 64-bit value and must pass.
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {R"({"pos":1,"type":0,"data":0})", true},
        {R"({"pos":1,"type":1,"data":"aBcD"})", true},
        {R"({"pos":1,"type":1,"data":"ABC"})", false},  // odd digit count
        {R"({"pos":1,"type":1,"data":"ZZ"})", false},
        {R"({"pos":1,"type":1,"data":12})", false},
        {R"({"pos":1,"type":2,"data":3})", true},        // an integer is a fine double
        {R"({"pos":1,"type":2,"data":"3"})", false},
        {R"({"pos":1,"type":3,"data":2147483648})", false}, // beyond 32 bits
        {R"({"pos":1,"type":3,"data":1.5})", false},
        {R"({"pos":1,"type":4,"data":-9223372036854775808})", true},
        {R"({"pos":1,"type":5,"data":"t"})", true},
        {R"({"pos":1,"type":5,"data":5})", false},
        {R"({"pos":1,"type":6,"data":0})", false},      // unknown value type
        {R"({"pos":1,"type":-1,"data":0})", false},
        {R"({"type":0,"data":0})", false},
        {R"({"pos":1,"data":0})", false},
        {R"({"pos":1,"type":0})", false},
        {R"([1])", false},
    };
    for (const Case &c : cases) {
        tul::JsonPtr object = json(c.text);
        // Left uninitialised, so its fields may be read only after a successful decode.
        mdbp_value value;
        bool ok = mdbp::decode_value(object.get(), value);
        EXPECT_EQ(ok, c.ok) << c.text;
        // A successful decode hands the caller an allocated buffer for blobs and texts, and the
        // test releases it with free. The other types keep their value inside the struct.
        if (ok && value.type == MDBP_TYPE_BLOB)
            free(value.value.blob);
        if (ok && value.type == MDBP_TYPE_TEXT)
            free(value.value.text);
    }
    // Hex digits are taken in either case, two to a byte: "aBcD" becomes 0xAB, 0xCD with length 2.
    // The position is stored as sent, here 9.
    tul::JsonPtr blob = json(R"({"pos":9,"type":1,"data":"aBcD"})");
    mdbp_value value;
    ASSERT_TRUE(mdbp::decode_value(blob.get(), value));
    EXPECT_EQ(value.index, 9);
    EXPECT_EQ(value.length, 2u);
    EXPECT_EQ(value.value.blob[0], 0xAB);
    EXPECT_EQ(value.value.blob[1], 0xCD);
    free(value.value.blob);
}

TEST(DecodeStatement, RequiresItsKeysAndKnownTypes) {
    // The last text fails at its second value, after the first has already been decoded, so the
    // decoder must also undo partial work.
    const char *bad[] = {
        R"({"values":[]})",
        R"({"stmt":"SELECT 1"})",
        R"({"stmt":"SELECT 1","values":{}})",
        R"({"stmt":"SELECT ?","values":[{"pos":1,"type":5,"data":"ok"},{"pos":2,"type":6,"data":0}]})",
    };
    for (const char *text : bad) {
        tul::JsonPtr object = json(text);
        // Starts uninitialised, so the null pointers checked below can only come from the decoder,
        // which has to clear the struct even when it refuses the input.
        mdbp_statement st;
        EXPECT_FALSE(mdbp::decode_statement(object.get(), st)) << text;
        EXPECT_EQ(st.values, nullptr);
        EXPECT_EQ(st.sql, nullptr);
    }
    mdbp_statement st;
    EXPECT_FALSE(mdbp::decode_statement(nullptr, st));
    // The values key is required but its array may be empty. The statement still holds its SQL
    // text, so it is freed like any other.
    tul::JsonPtr empty = json(R"({"stmt":"SELECT 1","values":[]})");
    ASSERT_TRUE(mdbp::decode_statement(empty.get(), st));
    EXPECT_EQ(st.value_count, 0u);
    mdbp_free_statement(&st);
}

TEST(DecodeResult, WithAndWithoutRowid) {
    mdbp::Result result;
    // The rowid is 2^33, which would be lost in 32 bits.
    tul::JsonPtr full = json(R"({"status":19,"msg":"UNIQUE constraint failed","rowid":8589934592})");
    ASSERT_TRUE(mdbp::decode_result(full.get(), true, result));
    EXPECT_EQ(result.status, 19);
    EXPECT_EQ(result.msg, "UNIQUE constraint failed");
    EXPECT_EQ(result.rowid, 8589934592LL);

    tul::JsonPtr short_result = json(R"({"status":1,"msg":"Malformed request packet"})");
    // With false the rowid may be absent and is then reported as -1. The same struct still holds
    // 8589934592 from the first decode, so the decoder must overwrite it.
    ASSERT_TRUE(mdbp::decode_result(short_result.get(), false, result));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.rowid, -1);
    // The same text is refused once the caller demands a rowid.
    EXPECT_FALSE(mdbp::decode_result(short_result.get(), true, result));

    // In turn: no status, no msg, a status sent as a string, and an array where an object belongs.
    // Numbers in strings are not converted.
    const char *bad[] = {R"({"msg":"","rowid":0})", R"({"status":0,"rowid":0})", R"({"status":"0","msg":"","rowid":0})",
                         R"([])"};
    for (const char *text : bad)
        EXPECT_FALSE(mdbp::decode_result(json(text).get(), true, result)) << text;
    // An empty payload is no result.
    EXPECT_FALSE(mdbp::decode_result(nullptr, false, result));
}

TEST(DecodeSqlEvent, ChangeOperations) {
    // One operation of each kind. The insert has only new values, the delete only old ones, and
    // the update both, listing just the column at position 2.
    tul::JsonPtr array = json(R"([
        {"tbl":"users","op":0,"old_values":[],"new_values":[
            {"pos":1,"type":4,"data":5},{"pos":2,"type":5,"data":"ann"},{"pos":3,"type":1,"data":""},
            {"pos":4,"type":2,"data":1.5},{"pos":5,"type":0,"data":0}]},
        {"tbl":"users","op":1,"old_values":[{"pos":2,"type":5,"data":"ann"}],"new_values":[{"pos":2,"type":5,"data":"bob"}]},
        {"tbl":"doors","op":2,"old_values":[{"pos":1,"type":4,"data":7}],"new_values":[]}])");
    mdbp_sql_event event;
    ASSERT_TRUE(mdbp::decode_sql_event(array.get(), event));
    ASSERT_EQ(event.operation_count, 3u);
    EXPECT_STREQ(event.operations[0].table, "users");
    EXPECT_EQ(event.operations[0].op, MDBP_OP_INSERT);
    // The second argument selects the new values with 0 and the old ones with 1. The third is the
    // column's position as sent, not an array index.
    EXPECT_EQ(mdbp_operation_get_column(&event.operations[0], 0, 1)->value.int64, 5);
    EXPECT_STREQ(mdbp_operation_get_column(&event.operations[0], 0, 2)->value.text, "ann");
    EXPECT_EQ(mdbp_operation_get_column(&event.operations[0], 0, 3)->type, MDBP_TYPE_BLOB);
    EXPECT_EQ(mdbp_operation_get_column(&event.operations[0], 0, 3)->length, 0u);
    EXPECT_EQ(mdbp_operation_get_column(&event.operations[0], 0, 4)->value.real, 1.5);
    EXPECT_EQ(mdbp_operation_get_column(&event.operations[0], 0, 5)->type, MDBP_TYPE_NULL);
    // The update shows both sides of the same column: "ann" before, "bob" after.
    EXPECT_STREQ(mdbp_operation_get_column(&event.operations[1], 1, 2)->value.text, "ann");
    EXPECT_STREQ(mdbp_operation_get_column(&event.operations[1], 0, 2)->value.text, "bob");
    // Position 1 was not listed in the update, so the lookup returns null rather than a
    // neighbouring column.
    EXPECT_EQ(mdbp_operation_get_column(&event.operations[1], 0, 1), nullptr);
    EXPECT_EQ(event.operations[2].op, MDBP_OP_DELETE);
    EXPECT_STREQ(event.operations[2].table, "doors");
    mdbp_free_sql_event(&event);
    // Freeing also clears the pointer, so the struct can be reused for the refused texts below.
    EXPECT_EQ(event.operations, nullptr);

    // The last text has a good first operation and a second without old_values: one bad operation
    // refuses the whole event.
    const char *bad[] = {
        R"({"tbl":"t"})",
        R"([{"op":0,"old_values":[],"new_values":[]}])",
        R"([{"tbl":"t","op":3,"old_values":[],"new_values":[]}])",
        R"([{"tbl":"t","op":0,"old_values":[],"new_values":[{"pos":1,"type":6,"data":0}]}])",
        R"([{"tbl":"t","op":0,"old_values":[],"new_values":[]},{"tbl":"t","op":0,"new_values":[]}])",
    };
    for (const char *text : bad)
        EXPECT_FALSE(mdbp::decode_sql_event(json(text).get(), event)) << text;
    EXPECT_FALSE(mdbp::decode_sql_event(nullptr, event));
}

TEST(DecodeLog, AllSixKeysRequired) {
    // The negative id checks that ids are read as signed numbers.
    tul::JsonPtr object = json(R"({"time":1,"id":-2,"level":3,"origin":4,"type":5,"data":{"door":7}})");
    mdbp_log entry;
    ASSERT_TRUE(mdbp::decode_log(object.get(), entry));
    EXPECT_EQ(entry.time, 1);
    EXPECT_EQ(entry.id, -2);
    EXPECT_EQ(entry.level, 3);
    EXPECT_EQ(entry.origin, 4);
    EXPECT_EQ(entry.type, 5);
    object.reset(); // the entry holds its own reference
    // The lookup only lends door; it belongs to entry.data and goes away with mdbp_free_log, so it
    // is not released here.
    json_object *door = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(entry.data, "door", &door));
    EXPECT_EQ(json_object_get_int(door), 7);
    mdbp_free_log(&entry);

    // Each round removes a single key from a fresh object, so a refusal can be put down to that
    // key, which the failure message names.
    for (const char *key : {"time", "id", "level", "origin", "type", "data"}) {
        tul::JsonPtr partial = json(R"({"time":1,"id":2,"level":3,"origin":4,"type":5,"data":null})");
        json_object_object_del(partial.get(), key);
        EXPECT_FALSE(mdbp::decode_log(partial.get(), entry)) << key;
        // A refused log holds no data reference, so there is nothing to free between rounds.
        EXPECT_EQ(entry.data, nullptr);
    }
}

TEST(DecodeMeta, EveryTypeAndItsKeys) {
    // One event serves all the calls without being freed in between.
    mdbp_meta_event event;
    // The keys needed depend on the type: 0 takes hostname, term and log_index; 1 and 2 take
    // status, hostname and is_self; 3 takes term and log_index.
    ASSERT_TRUE(mdbp::decode_meta_event(json(R"({"type":0,"hostname":"m1","term":3,"log_index":99})").get(), event));
    EXPECT_STREQ(event.hostname, "m1");
    EXPECT_EQ(event.term, 3);
    EXPECT_EQ(event.log_index, 99);
    ASSERT_TRUE(mdbp::decode_meta_event(json(R"({"type":1,"status":1,"hostname":"m2","is_self":true})").get(), event));
    EXPECT_EQ(event.type, 1);
    EXPECT_EQ(event.status, 1);
    EXPECT_TRUE(event.is_self);
    ASSERT_TRUE(mdbp::decode_meta_event(json(R"({"type":2,"status":0,"hostname":"m3","is_self":false})").get(), event));
    EXPECT_FALSE(event.is_self);
    ASSERT_TRUE(mdbp::decode_meta_event(json(R"({"type":3,"term":4,"log_index":5})").get(), event));
    // Type 3 carries no hostname, so the "m3" of the previous decode must have been cleared.
    EXPECT_EQ(event.hostname[0], '\0');
    EXPECT_EQ(event.log_index, 5);

    std::string long_name(300, 'h');
    std::string text = R"({"type":0,"hostname":")" + long_name + R"(","term":1,"log_index":1})";
    ASSERT_TRUE(mdbp::decode_meta_event(json(text.c_str()).get(), event));
    // A name that is too long is cut, not refused: of 300 characters 127 remain, followed by the
    // terminator.
    EXPECT_EQ(std::strlen(event.hostname), 127u);

    // In turn: an unknown type, type 0 without hostname, type 1 without is_self, type 3 without
    // log_index, and no type at all.
    const char *bad[] = {R"({"type":4})", R"({"type":0,"term":1,"log_index":1})", R"({"type":1,"status":0,"hostname":"x"})",
                         R"({"type":3,"term":1})", R"({"hostname":"x"})"};
    for (const char *t : bad)
        EXPECT_FALSE(mdbp::decode_meta_event(json(t).get(), event)) << t;
}

} // namespace
