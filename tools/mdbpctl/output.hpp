#pragma once

// The JSON lines mdbpctl prints: one object or array per line, in the
// shapes the wire protocol uses.
#include <libmdbp/types.h>

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace mdbpctl {

std::string result_line(std::int32_t status, std::string_view msg, std::int64_t rowid);
// Integers, floats, text and null as they are; blobs as hexadecimal text.
std::string row_line(sqlite3_stmt *row);
std::string log_line(const mdbp_log &entry);
std::string member_line(const mdbp_member &member);

std::string ready_line();
std::string sql_event_line(const mdbp_sql_event &event);
std::string log_event_line(const mdbp_log &entry);
std::string meta_event_line(const mdbp_meta_event &event);

} // namespace mdbpctl
