// Set by the caller, else from the environment, else the defaults of
// network.h; read afresh for every request.
#include "settings.h"

#include <libnimbra-api/network.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace nb::settings {
namespace {

std::mutex settings_mutex;
std::optional<std::string> host_override;
std::optional<std::string> ca_override;
long connect_override = 0;
long total_override = 0;

std::string resolve(const std::optional<std::string> &chosen, const char *variable, const char *fallback) {
    if (chosen) {
        return *chosen;
    }
    const char *from_environment = std::getenv(variable);
    if (from_environment != nullptr && from_environment[0] != '\0') {
        return from_environment;
    }
    return fallback;
}

std::optional<std::string> chosen(const char *value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace

Platform platform() {
    std::lock_guard lock(settings_mutex);
    return Platform{
        resolve(host_override, "NB_PLATFORM_HOST", NB_DEFAULT_PLATFORM_HOST),
        resolve(ca_override, "NB_PLATFORM_CA_FILE", ""),
        connect_override > 0 ? connect_override : NB_DEFAULT_CONNECT_TIMEOUT_MS,
        total_override > 0 ? total_override : NB_DEFAULT_TOTAL_TIMEOUT_MS,
    };
}

void set_platform(const char *host, const char *ca_file) {
    auto new_host = chosen(host);
    auto new_ca = chosen(ca_file);
    std::lock_guard lock(settings_mutex);
    host_override = std::move(new_host);
    ca_override = std::move(new_ca);
}

void set_timeouts(long connect_ms, long total_ms) {
    std::lock_guard lock(settings_mutex);
    connect_override = connect_ms > 0 ? connect_ms : 0;
    total_override = total_ms > 0 ? total_ms : 0;
}

} // namespace nb::settings
