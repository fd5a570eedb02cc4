#pragma once

#include <libmdbp/connections.hpp>
#include <libmdbp/types.h>

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>

namespace mdbp {

enum class LocalDb { sql, log };

// Runs a statement on a local connection, calling on_row for each row; a
// result of 0 stops with failure. Outcome in the status record.
bool run_local_statement(LocalDb which, const mdbp_statement &statement, const std::function<int(sqlite3_stmt *)> &on_row);

} // namespace mdbp
