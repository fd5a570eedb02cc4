// What a local client sends reaches the database daemon's frame reader and
// its request decoders: any bytes must be read in bounds and every record
// a decoder fills must be freeable.
#include "mdbp_frames.hpp"

#include "db/log_db.hpp"
#include "server/request_parse.hpp"

#include <libmdbp/protocol.hpp>
#include <libmdbp/types.h>
#include <libtul/log.h>

#include <cstdint>

namespace {

void decode_all(const char *text, std::size_t length) {
    tul::JsonPtr payload = mdbp::parse_payload(text, length);
    json_object *object = payload.get();
    mdbp_transaction transaction;
    if (distridb::parse_transaction(object, transaction))
        mdbp_free_transaction(&transaction);
    mdbp_statement statement;
    if (distridb::parse_statement(object, statement))
        mdbp_free_statement(&statement);
    mdbp_log entry;
    if (mdbp::decode_log(object, entry))
        mdbp_free_log(&entry);
    if (auto request = distridb::parse_log_delete(object))
        distridb::encode_log_delete(*request);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The decoders log every fault they find; the fuzzer needs none of it.
    tul_log_setup("NONE", "/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    decode_all(reinterpret_cast<const char *>(data), size);

    feed_mdbp_frames(data, size, mdbp::Side::server, decode_all);
    return 0;
}
