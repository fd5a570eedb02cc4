#pragma once

// The statements of client requests, read with the server's diagnostics.
// Records are zeroed and freeable on every path.
#include <libmdbp/types.h>
#include <json-c/json.h>

namespace distridb {

bool parse_statement(json_object *object, mdbp_statement &statement);
bool parse_transaction(json_object *array, mdbp_transaction &transaction);

} // namespace distridb
