// mdbpctl's JSON lines, in the shapes the wire protocol uses.
#include "output.hpp"

#include <libmdbp/protocol.hpp>
#include <libtul/handles.hpp>

namespace mdbpctl {

namespace {

// The object takes over value, so the caller must not free it afterwards. A null value is stored
// as JSON null, and a key that already exists has its value replaced.
void put(json_object *object, const char *key, json_object *value) { json_object_object_add(object, key, value); }

// A null pointer is how json-c represents JSON null, so it becomes that word; a record that could
// not be encoded reads the same.
std::string text_of(const tul::JsonPtr &object) { return object ? mdbp::to_text(object.get()) : "null"; }

// The caller owns the returned array and hands it on through put. Each element is released from
// its JsonPtr as it is added, since the array frees it from then on.
json_object *values_array(const mdbp_value *values, std::uint32_t count) {
    json_object *array = json_object_new_array();
    for (std::uint32_t i = 0; array && i < count; ++i)
        if (tul::JsonPtr value = mdbp::encode_value(values[i]))
            json_object_array_add(array, value.release());
    return array;
}

// Writes two uppercase digits for each byte, high half first: the bytes 0x0A 0xFF give "0AFF".
// With length 0 the pointer is never read, so it may be null, as SQLite returns for an empty blob.
std::string hex(const void *bytes, int length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (int i = 0; i < length; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0x0F]);
    }
    return out;
}

// Takes ownership of body and stores it under key. A null key means the event has no body, as for
// "ready", and body is then ignored.
std::string event_line(const char *kind, const char *key, json_object *body) {
    tul::JsonPtr object(json_object_new_object());
    put(object.get(), "event", json_object_new_string(kind));
    if (key)
        put(object.get(), key, body);
    return text_of(object);
}

} // namespace

std::string result_line(std::int32_t status, std::string_view msg, std::int64_t rowid) {
    tul::JsonPtr object(json_object_new_object());
    put(object.get(), "status", json_object_new_int(status));
    // A string_view need not end in a zero byte, so the length is passed along.
    put(object.get(), "msg", json_object_new_string_len(msg.data(), static_cast<int>(msg.size())));
    put(object.get(), "rowid", json_object_new_int64(rowid));
    return text_of(object);
}

// Gives an array with one cell for each column, in column order and without names. The row must be
// the statement's current one, as the cells are read straight from it.
std::string row_line(sqlite3_stmt *row) {
    tul::JsonPtr array(json_object_new_array());
    int columns = sqlite3_column_count(row);
    for (int c = 0; c < columns; ++c) {
        json_object *cell = nullptr;
        switch (sqlite3_column_type(row, c)) {
        case SQLITE_INTEGER:
            cell = json_object_new_int64(sqlite3_column_int64(row, c));
            break;
        case SQLITE_FLOAT:
            cell = json_object_new_double(sqlite3_column_double(row, c));
            break;
        case SQLITE_TEXT:
            cell = json_object_new_string_len(reinterpret_cast<const char *>(sqlite3_column_text(row, c)),
                                              sqlite3_column_bytes(row, c));
            break;
        case SQLITE_BLOB: {
            // JSON has no binary type, so a blob becomes a hex string. A text cell with the same
            // characters looks identical in the output.
            std::string text = hex(sqlite3_column_blob(row, c), sqlite3_column_bytes(row, c));
            cell = json_object_new_string_len(text.data(), static_cast<int>(text.size()));
            break;
        }
        default:
            // The cell stays a null pointer and is still added, so later columns keep their
            // positions.
            break; // NULL
        }
        json_object_array_add(array.get(), cell);
    }
    return text_of(array);
}

namespace {

// The entry as stored or pushed: a null data stays null here.
tul::JsonPtr log_object(const mdbp_log &entry) {
    tul::JsonPtr object = mdbp::encode_log(entry);
    // Replaces whatever encode_log wrote for the missing data, so a reader can tell it from data
    // that is present.
    if (object && !entry.data)
        put(object.get(), "data", nullptr);
    return object;
}

} // namespace

std::string log_line(const mdbp_log &entry) { return text_of(log_object(entry)); }

std::string member_line(const mdbp_member &member) { return text_of(mdbp::encode_member(member)); }

std::string ready_line() { return event_line("ready", nullptr, nullptr); }

std::string sql_event_line(const mdbp_sql_event &event) {
    json_object *operations = json_object_new_array();
    for (std::uint32_t i = 0; operations && i < event.operation_count; ++i) {
        const mdbp_operation &op = event.operations[i];
        json_object *object = json_object_new_object();
        if (!object)
            break;
        // A missing table name is written as an empty string, so "tbl" is a string in every
        // operation.
        put(object, "tbl", json_object_new_string(op.table ? op.table : ""));
        put(object, "op", json_object_new_int(op.op));
        put(object, "old_values", values_array(op.old_values, op.old_value_count));
        put(object, "new_values", values_array(op.new_values, op.new_value_count));
        json_object_array_add(operations, object);
    }
    return event_line("sql", "operations", operations);
}

std::string log_event_line(const mdbp_log &entry) {
    // release gives the entry to the event object, which frees it; an entry that failed to encode
    // appears as null.
    return event_line("log", "entry", log_object(entry).release());
}

// Puts its fields beside "event" instead of under one key, so it does not go through event_line.
// The type decides which fields are written, and a reader must check "type" before expecting the
// others.
std::string meta_event_line(const mdbp_meta_event &event) {
    tul::JsonPtr object(json_object_new_object());
    put(object.get(), "event", json_object_new_string("meta"));
    put(object.get(), "type", json_object_new_int(event.type));
    switch (event.type) {
    case MDBP_META_POSITION:
        put(object.get(), "hostname", json_object_new_string(event.hostname));
        put(object.get(), "term", json_object_new_int64(event.term));
        put(object.get(), "log_index", json_object_new_int64(event.log_index));
        break;
    case MDBP_META_MEMBER_ADDED:
    case MDBP_META_MEMBER_REMOVED:
        put(object.get(), "status", json_object_new_int(event.status));
        put(object.get(), "hostname", json_object_new_string(event.hostname));
        put(object.get(), "is_self", json_object_new_boolean(event.is_self));
        break;
    // Any other type carries term and log_index but no hostname.
    default:
        put(object.get(), "term", json_object_new_int64(event.term));
        put(object.get(), "log_index", json_object_new_int64(event.log_index));
        break;
    }
    return text_of(object);
}

} // namespace mdbpctl
