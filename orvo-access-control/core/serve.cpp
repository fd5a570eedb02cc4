// Runs the HTTP/WebSocket server with its connection caps.
#include "serve.h"

#include <libtul/config.h>
#include <libtul/log.h>
#include <libtul/serv.h>
#include <libtul/serv_static.h>

#include <cstdint>
#include <string>

namespace {

constexpr const char *kConsoleKey = "console_dir";
constexpr const char *kConsoleDefault = "/usr/share/orvo-console";

// The operators' console: its files are open to everyone (the login page
// must load without a token); the guard stays in front of every route.
void serve_console() {
    const bool configured = tul_config_has_key(kConsoleKey);
    const std::string dir = configured ? tul_config_get_string(kConsoleKey) : kConsoleDefault;
    if (dir.empty())
        return;
    if (!tul_serv_static_set_root(dir.c_str())) {
        // An installation without the console at its default place is no
        // fault; a directory named in the configuration that is not there is.
        if (configured)
            tul_log_warning("SYSTEM", "No console served: cannot open '%s'\n", dir.c_str());
        else
            tul_log_info("SYSTEM", "No console served: '%s' cannot be opened\n", dir.c_str());
        return;
    }
    tul_serv_set_fallback(tul_serv_static_fallback);
    tul_log_info("SYSTEM", "Serving the console from '%s'\n", dir.c_str());
}

// Optional caps on open connections, in all and from one address; without
// them the server's own defaults hold.
void serve_connection_limits() {
    constexpr const char *kTotal = "http_max_connections";
    constexpr const char *kPerAddress = "http_max_connections_per_address";
    if (!tul_config_has_key(kTotal) && !tul_config_has_key(kPerAddress))
        return;
    const int64_t total = tul_config_has_key(kTotal) ? tul_config_get_int(kTotal) : kServeDefaultConnections;
    const int64_t per_address =
        tul_config_has_key(kPerAddress) ? tul_config_get_int(kPerAddress) : kServeDefaultConnectionsPerAddress;
    if (total < 1 || total > 65536 || per_address < 1 || per_address > total) {
        tul_log_warning("SYSTEM", "Ignoring the connection caps %lld and %lld per address (1 to 65536, at most the total)\n",
                        static_cast<long long>(total), static_cast<long long>(per_address));
        return;
    }
    tul_serv_set_connection_limits(static_cast<uint32_t>(total), static_cast<uint32_t>(per_address));
}

} // namespace

bool serve(uint16_t port) {
    serve_console();
    serve_connection_limits();
    tul_log_info("SYSTEM", "Serving HTTP and WebSocket on port %u\n", static_cast<unsigned>(port));
    return tul_serv_start(port, false);
}
