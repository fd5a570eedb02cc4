// The hourly purge thread of expired temporary users, and the module id it
// needs to know whether this module runs the purge.
#include "users.h"

#include "people/user_autopurge.h"

#include <libtul/log.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

namespace {

std::atomic<users_module_id_fn> g_module_id{nullptr};

void purge_forever() {
    for (;;) {
        try {
            const users_module_id_fn source = g_module_id.load();
            const std::string module_id = source != nullptr ? source() : std::string();
            user_autopurge_round(module_id.c_str(), static_cast<std::int64_t>(std::time(nullptr)));
        } catch (...) {
            // Caught here so the loop goes on with the next round; an exception leaving a thread
            // function would terminate the process.
            tul_log_error("USER", "Autopurge round failed\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3600000));
    }
}

} // namespace

void users_set_module_id_source(users_module_id_fn source) { g_module_id.store(source); }

void users_autopurge_start() {
    try {
        std::thread(purge_forever).detach();
    } catch (const std::system_error &) {
        tul_log_error("USER", "Error starting autopurge thread\n");
    }
}
