#pragma once

// Whole-database images as base64 text, for full synchronisation.
#include "db/db_connection.hpp"

#include <string>
#include <string_view>

namespace distridb {

// A consistent copy of the connection's "main" database.
bool db_image_out(sqlite3 *db, const std::string &temp_dir, std::string &base64);
// Replaces the connection's "main" database with the image; an image that
// does not decode or does not pass the integrity check leaves it untouched.
bool db_image_in(sqlite3 *db, const std::string &temp_dir, std::string_view base64);

} // namespace distridb
