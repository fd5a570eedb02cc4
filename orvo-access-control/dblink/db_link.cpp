// The link to the database daemon: connect with retries, attach the
// in-memory tables, create the schema, install the event handlers.
#include "db_link.h"

#include <libmdbp/client.h>
#include <libmdbp/status.h>
#include <libtul/config.h>
#include <libtul/log.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr uint16_t kDefaultPort = 23456;
constexpr auto kRetry = std::chrono::milliseconds(500);

db_link_handlers g_handlers;

} // namespace

__attribute__((weak)) bool schema_attach_memdb() { return true; }
__attribute__((weak)) bool schema_create() { return true; }
__attribute__((weak)) bool schema_reset_volatile() { return true; }

void db_link_set_handlers(const db_link_handlers &handlers) { g_handlers = handlers; }

uint16_t db_link_port() {
    const char *text = std::getenv("ORVO_DISTRIDB_PORT");
    if (text == nullptr || *text == '\0')
        return kDefaultPort;
    unsigned port = 0;
    const char *end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, port);
    if (error != std::errc() || rest != end || port == 0 || port > 65535) {
        tul_log_warning("DB", "Ignoring ORVO_DISTRIDB_PORT '%s', using port %u\n", text, kDefaultPort);
        return kDefaultPort;
    }
    return static_cast<uint16_t>(port);
}

bool db_link_connect_to(const char *sql_dir, const char *log_dir, uint16_t port, std::chrono::milliseconds retry) {
    while (!mdbp_client_connect(sql_dir, log_dir, "127.0.0.1", port)) {
        tul_log_error("DB", "Error connecting (%d): %s\n", mdbp_status(), mdbp_status_msg());
        std::this_thread::sleep_for(retry);
    }
    if (!schema_attach_memdb()) {
        tul_log_error("DB", "Error attaching in-memory database (%d): %s\n", mdbp_status(), mdbp_status_msg());
        return false;
    }
    if (!schema_create())
        return false;
    mdbp_client_set_sql_event_handler(g_handlers.sql, nullptr);
    mdbp_client_set_log_insert_event_handler(g_handlers.log_insert, nullptr);
    mdbp_client_set_meta_event_handler(g_handlers.meta, nullptr);
    return true;
}

bool db_link_connect() {
    return db_link_connect_to(tul_config_get_string("distridb_sql_dir"), tul_config_get_string("distridb_log_dir"),
                              db_link_port(), kRetry);
}
