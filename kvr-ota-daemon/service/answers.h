#pragma once

// The bodies exchanged with the OTA service and the remote configuration.
#include "settings/identity.h"

#include <cstdint>
#include <optional>
#include <string>

namespace otad {

struct CheckAnswer {
    bool available = false;
    std::string url;
    int64_t version = 0;
    int64_t total = 0;
};

// nullopt when the answer is not JSON or misses a key it needs.
std::optional<CheckAnswer> parse_check_answer(const std::string &body);

struct RemoteConfig {
    bool enabled = true;
    int64_t install_window_start = 0;
    int64_t install_window_end = 0;
    bool force_install = false;
};

// All four keys with their types, or nullopt.
std::optional<RemoteConfig> parse_remote_config(const std::string &body);

std::string check_request_body(const CheckIdentity &identity, int64_t device_version, const std::string &mac);

} // namespace otad
