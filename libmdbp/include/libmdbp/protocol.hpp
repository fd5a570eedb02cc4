#pragma once

// The JSON objects of the wire protocol. Decoders fill zeroed records and
// leave them freeable on every path; they refuse a missing payload.
#include <libmdbp/types.h>
#include <libtul/handles.hpp>

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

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

// Member objects. Connection methods and resolve mechanisms travel as
// texts; unknown codes are written "UNKNOWN".
const char *connection_method_text(std::int32_t code);
const char *resolve_mechanism_text(std::int32_t code);
// False (code untouched) for a text that is not exactly one of the names.
bool connection_method_code(const char *text, std::int32_t &code);
bool resolve_mechanism_code(const char *text, std::int32_t &code);

tul::JsonPtr encode_member(const mdbp_member &member);
// Fills a zeroed record; false when a required key is missing or has the
// wrong type. A method or mechanism text that is not known is read as 0
// and reported through the flags, the member itself is still read.
bool decode_member(json_object *object, mdbp_member &member, bool *unknown_method = nullptr,
                   bool *unknown_mechanism = nullptr);
// Copies at most size - 1 bytes of text into out and terminates it; a cut
// never splits a UTF-8 sequence.
void copy_bounded(char *out, std::size_t size, std::string_view text);

} // namespace mdbp
