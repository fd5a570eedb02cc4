#pragma once

// The client's two connections one at a time, for programs that link the
// library's objects (mdbpctl): a remote command needs no database files and
// a local one no daemon, which mdbp_client_connect cannot give. Outcome in
// the status record.
#include <cstdint>
#include <string>

namespace mdbp {

// Opens the connection and starts the receive thread, replacing any
// earlier one.
bool client_start(const std::string &address, std::uint16_t port);
// Stops the receive thread; false (status 5) when it did not end in time.
bool client_stop();
// Whether a connection is open now: a server sees its accept return a moment
// before the client has its socket, and calls made in between fail.
bool client_connected();

// Opens distri-db-sql.db (read-write) in sql_dir and distri-db-log.db
// (read-only) in log_dir, replacing any connections opened before.
bool open_local_databases(const std::string &sql_dir, const std::string &log_dir);
void close_local_databases();

} // namespace mdbp
