// A captured change set read back row by row into the change operations
// the SQL database event carries to the clients.
#include "db/changeset_event.hpp"

#include "db/db_connection.hpp"

#include <libmdbp/types.h>
#include <libtul/log.h>

#include <string>

namespace distridb {

namespace {

// Walks a SQLite change set with the session iterator and builds one JSON object per changed row,
// holding the table, the operation and the values before and after. changeset_to_event drives the
// loop, add_values picks the columns that a row's change carries, and value_object turns each of
// them into JSON. A read error is logged and yields null, so the caller gets the whole list or
// nothing.
constexpr const char *kTag = "SQL";

struct FinalizeIter {
    void operator()(sqlite3_changeset_iter *iter) const { sqlite3changeset_finalize(iter); }
};

// High half of the byte first: 0x3f becomes "3F". With size 0 the pointer is not read, so it may
// be null then.
std::string upper_hex(const unsigned char *bytes, int size) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(static_cast<std::size_t>(size) * 2);
    for (int i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0f];
    }
    return out;
}

// Returns a new object that the caller owns. An SQL NULL takes the default branch: it keeps
// MDBP_TYPE_NULL and carries the integer 0 as data, so a reader has to look at the type to tell it
// from a stored 0.
json_object *value_object(int column, sqlite3_value *value) {
    int type = MDBP_TYPE_NULL;
    json_object *data = nullptr;
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
        type = MDBP_TYPE_INT64;
        data = json_object_new_int64(sqlite3_value_int64(value));
        break;
    case SQLITE_FLOAT:
        type = MDBP_TYPE_DOUBLE;
        data = json_object_new_double(sqlite3_value_double(value));
        break;
    case SQLITE_TEXT: {
        type = MDBP_TYPE_TEXT;
        // This call can convert the value to UTF-8, so it comes before the byte count, which then
        // measures the converted form.
        const unsigned char *text = sqlite3_value_text(value);
        data = json_object_new_string_len(text ? reinterpret_cast<const char *>(text) : "",
                                          sqlite3_value_bytes(value));
        break;
    }
    case SQLITE_BLOB: {
        type = MDBP_TYPE_BLOB;
        const auto *blob = static_cast<const unsigned char *>(sqlite3_value_blob(value));
        // SQLite gives a null pointer for a zero-length blob; it becomes an empty string and still
        // has the blob type.
        std::string hex = upper_hex(blob, blob ? sqlite3_value_bytes(value) : 0);
        data = json_object_new_string_len(hex.data(), static_cast<int>(hex.size()));
        break;
    }
    default:
        data = json_object_new_int(0);
        break;
    }
    tul::JsonPtr object(json_object_new_object());
    json_object_object_add(object.get(), "pos", json_object_new_int(column + 1));
    json_object_object_add(object.get(), "type", json_object_new_int(type));
    json_object_object_add(object.get(), "data", data);
    return object.release();
}

// Only the columns the change carries: an update leaves the others out.
bool add_values(sqlite3_changeset_iter *iter, int columns, bool old, json_object *array) {
    for (int i = 0; i < columns; ++i) {
        sqlite3_value *value = nullptr;
        int rc = old ? sqlite3changeset_old(iter, i, &value) : sqlite3changeset_new(iter, i, &value);
        if (rc != SQLITE_OK) {
            tul_log_error(kTag, old ? "Could not read old changeset value (%d): %s\n"
                                    : "Could not read new changeset value (%d): %s\n",
                          rc, sqlite3_errstr(rc));
            return false;
        }
        // A null pointer with SQLITE_OK means the column is not part of the change; an SQL NULL
        // arrives as a real value and is kept. Updating the third column of a table keyed on its
        // first gives old values with pos 1 and 3, and new values with pos 3 alone.
        if (value)
            json_object_array_add(array, value_object(i, value));
    }
    return true;
}

} // namespace

tul::JsonPtr changeset_to_event(const void *bytes, int size) {
    sqlite3_changeset_iter *raw = nullptr;
    int rc = sqlite3changeset_start(&raw, size, const_cast<void *>(bytes));
    std::unique_ptr<sqlite3_changeset_iter, FinalizeIter> iter(raw);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not create the database session iterator (%d): %s\n", rc, sqlite3_errstr(rc));
        return nullptr;
    }
    tul::JsonPtr operations(json_object_new_array());
    while ((rc = sqlite3changeset_next(iter.get())) == SQLITE_ROW) {
        const char *table = nullptr;
        int columns = 0;
        int action = 0;
        int indirect = 0;
        rc = sqlite3changeset_op(iter.get(), &table, &columns, &action, &indirect);
        if (rc != SQLITE_OK) {
            tul_log_error(kTag, "Could not read changeset operation (%d): %s\n", rc, sqlite3_errstr(rc));
            return nullptr;
        }
        int op;
        switch (action) {
        case SQLITE_INSERT:
            op = MDBP_OP_INSERT;
            break;
        case SQLITE_UPDATE:
            op = MDBP_OP_UPDATE;
            break;
        case SQLITE_DELETE:
            op = MDBP_OP_DELETE;
            break;
        default:
            tul_log_error(kTag, "Changeset contained unknown SQL action (%d)\n", action);
            return nullptr;
        }
        // Both arrays go into the object even when one stays empty: an insert has no old values
        // and a delete no new ones, and SQLite answers SQLITE_MISUSE when asked for them.
        tul::JsonPtr old_values(json_object_new_array());
        tul::JsonPtr new_values(json_object_new_array());
        if (op != MDBP_OP_INSERT && !add_values(iter.get(), columns, true, old_values.get()))
            return nullptr;
        if (op != MDBP_OP_DELETE && !add_values(iter.get(), columns, false, new_values.get()))
            return nullptr;
        tul::JsonPtr operation(json_object_new_object());
        json_object_object_add(operation.get(), "tbl", json_object_new_string(table ? table : ""));
        json_object_object_add(operation.get(), "op", json_object_new_int(op));
        json_object_object_add(operation.get(), "old_values", old_values.release());
        json_object_object_add(operation.get(), "new_values", new_values.release());
        json_object_array_add(operations.get(), operation.release());
    }
    // The loop also ends on an error code such as SQLITE_CORRUPT; only SQLITE_DONE means that the
    // last row was reached.
    if (rc != SQLITE_DONE) {
        tul_log_error(kTag, "Could not read changeset operation (%d): %s\n", rc, sqlite3_errstr(rc));
        return nullptr;
    }
    return operations;
}

} // namespace distridb
