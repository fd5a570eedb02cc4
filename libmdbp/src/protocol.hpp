#pragma once

// The JSON objects of the wire protocol. Decoders fill zeroed records and
// leave them freeable on every path; they refuse a missing payload.
#include <libmdbp/types.h>
#include <libtul/handles.hpp>

#include <cstdint>
#include <string>

namespace mdbp {

tul::JsonPtr encode_value(const mdbp_value &value);
tul::JsonPtr encode_statement(const mdbp_statement &statement);
tul::JsonPtr encode_transaction(const mdbp_transaction &transaction);
tul::JsonPtr encode_log(const mdbp_log &entry);
tul::JsonPtr encode_log_delete_entries(const mdbp_log *entries, std::uint32_t count);
tul::JsonPtr encode_log_delete_window(std::int64_t start, std::int64_t stop);
tul::JsonPtr encode_log_delete_all();
// Plain text of a value, as written on the wire.
std::string to_text(json_object *object);

bool decode_value(json_object *object, mdbp_value &value);
// Fills a malloc'ed array; on failure nothing is left allocated.
bool decode_values(json_object *array, mdbp_value *&values, std::uint32_t &count);
bool decode_statement(json_object *object, mdbp_statement &statement);

// {"status", "msg"[, "rowid"]}
struct Result {
    std::int32_t status = 0;
    std::string msg;
    std::int64_t rowid = -1;
};
bool decode_result(json_object *object, bool with_rowid, Result &result);
bool decode_sql_event(json_object *array, mdbp_sql_event &event);
bool decode_log(json_object *object, mdbp_log &entry);
bool decode_meta_event(json_object *object, mdbp_meta_event &event);

} // namespace mdbp
