// What the database daemon sends reaches the client's frame reader and its
// JSON decoders: any bytes must be read in bounds and every record a
// decoder fills must be freeable.
#include "mdbp_frames.hpp"

#include <libmdbp/protocol.hpp>
#include <libmdbp/types.h>

#include <cstdint>
#include <cstring>

namespace {

void decode_all(const char *text, std::size_t length) {
    tul::JsonPtr payload = mdbp::parse_payload(text, length);
    json_object *object = payload.get();
    mdbp::Result result;
    mdbp::decode_result(object, true, result);
    mdbp::decode_result(object, false, result);
    mdbp_sql_event event;
    if (mdbp::decode_sql_event(object, event))
        mdbp_free_sql_event(&event);
    mdbp_log entry;
    if (mdbp::decode_log(object, entry))
        mdbp_free_log(&entry);
    mdbp_meta_event meta;
    mdbp::decode_meta_event(object, meta);
    mdbp_statement statement;
    if (mdbp::decode_statement(object, statement))
        mdbp_free_statement(&statement);
    if (json_object_is_type(object, json_type_array)) {
        for (std::size_t i = 0, n = json_object_array_length(object); i < n; ++i) {
            mdbp_member member;
            bool unknown_method = false, unknown_mechanism = false;
            mdbp::decode_member(json_object_array_get_idx(object, i), member, &unknown_method, &unknown_mechanism);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The JSON decoders on the raw input.
    decode_all(reinterpret_cast<const char *>(data), size);

    // The frame reader on a socket carrying the input.
    feed_mdbp_frames(data, size, mdbp::Side::client, decode_all);
    return 0;
}
