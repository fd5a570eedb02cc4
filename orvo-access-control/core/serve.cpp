#include "serve.h"

#include <libtul/config.h>
#include <libtul/log.h>
#include <libtul/serv.h>
#include <libtul/serv_static.h>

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

} // namespace

bool serve(uint16_t port) {
    serve_console();
    tul_log_info("SYSTEM", "Serving HTTP and WebSocket on port %u\n", static_cast<unsigned>(port));
    return tul_serv_start(port, false);
}
