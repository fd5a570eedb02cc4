#pragma once

// A digest of a database's content that does not depend on the order in
// which rows were written, so two modules holding the same rows agree.
#include "db/db_connection.hpp"

#include <cstdint>
#include <string>

namespace distridb {

// Sum of one hash per row over every table of "main" except the engine's
// own; false (logged) on a read error.
bool db_content_digest(sqlite3 *db, std::uint64_t &digest);

std::string digest_text(std::uint64_t digest);

} // namespace distridb
