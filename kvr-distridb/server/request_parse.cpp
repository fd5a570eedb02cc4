// Statements of client requests decoded with a diagnostic of what is
// wrong, for the server's log.
#include "server/request_parse.hpp"

#include <libmdbp/protocol.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace distridb {

namespace {

// Checks the JSON of SQL requests step by step, logging the first thing wrong, and only then lets
// the protocol library decode it. parse_transaction runs parse_statement on each array element,
// which checks the shape before decoding. The first bad statement refuses the whole transaction.
constexpr const char *kTag = "MDBP-SERVER";

// json-c represents a JSON null as a null pointer, so a key whose value is null is reported as
// missing too.
json_object *required(json_object *parent, const char *key) {
    json_object *value = tul::json::member(parent, key);
    if (!value)
        tul_log_error(kTag, "Could not find key '%s' in parent object\n", key);
    return value;
}

// Says what is wrong before the decoder turns it into records.
bool statement_shape(json_object *object) {
    if (!required(object, "stmt"))
        return false;
    json_object *values = required(object, "values");
    if (!values)
        return false;
    if (!json_object_is_type(values, json_type_array)) {
        tul_log_error(kTag, "Values in a MDBP statement must be of type array\n");
        return false;
    }
    for (std::size_t i = 0, n = json_object_array_length(values); i < n; ++i) {
        json_object *value = json_object_array_get_idx(values, i);
        json_object *type = nullptr;
        if (!required(value, "pos") || !(type = required(value, "type")) || !required(value, "data"))
            return false;
        // json_object_get_int64 also converts strings and doubles, so "4" would read as 4. The
        // type check below refuses such values even when the number is in range.
        const std::int64_t code = json_object_get_int64(type);
        if (!json_object_is_type(type, json_type_int) || code < MDBP_TYPE_NULL || code > MDBP_TYPE_TEXT) {
            tul_log_error(kTag, "Received unknown value type\n");
            return false;
        }
    }
    return true;
}

} // namespace

// The record is cleared before the first check, so the caller can free it after any failure.
bool parse_statement(json_object *object, mdbp_statement &statement) {
    std::memset(&statement, 0, sizeof statement);
    if (!statement_shape(object))
        return false;
    if (!mdbp::decode_statement(object, statement)) {
        tul_log_error(kTag, "Malformed request packet\n");
        return false;
    }
    return true;
}

bool parse_transaction(json_object *array, mdbp_transaction &transaction) {
    std::memset(&transaction, 0, sizeof transaction);
    if (!json_object_is_type(array, json_type_array)) {
        tul_log_error(kTag, "MDBP SQL transaction JSON must be of type array\n");
        return false;
    }
    // An empty array is a valid transaction with no statements, and leaves the pointer null and
    // the count 0.
    const std::size_t count = json_object_array_length(array);
    if (count == 0)
        return true;
    auto *statements = static_cast<mdbp_statement *>(std::calloc(count, sizeof(mdbp_statement)));
    if (!statements) {
        tul_log_error(kTag, "Could not reserve memory for the SQL statement (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    // Handed over before parsing starts, so that the failure path below can release the array
    // through the transaction.
    transaction.statements = statements;
    for (std::size_t i = 0; i < count; ++i) {
        if (!parse_statement(json_object_array_get_idx(array, i), statements[i])) {
            mdbp_free_transaction(&transaction);
            return false;
        }
        // Counts finished statements only. If the third is bad, the count still stands at 2 when
        // the transaction is freed.
        transaction.statement_count = static_cast<std::uint32_t>(i + 1);
    }
    return true;
}

} // namespace distridb
