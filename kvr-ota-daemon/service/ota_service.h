#pragma once

// Requests to the OTA service over libnimbra-api's transport (verified TLS
// 1.2 or later, deadlines, no signals) with this daemon's user agent, host
// check setting and client certificate.
#include "service/answers.h"
#include "settings/settings.h"

#include <optional>
#include <string>

namespace otad {

// Posts the update check; nullopt after logging when no usable answer came.
std::optional<CheckAnswer> service_check_update(const Settings &settings, const std::string &body);

// Downloads the package into path (https only, at most
// settings.max_download_bytes). The HTTP status, 0 when none came.
long service_download(const Settings &settings, const std::string &url, const std::string &path);

// GET of the remote configuration with a 1000 ms deadline (http or https).
std::optional<RemoteConfig> service_remote_config(const Settings &settings);

} // namespace otad
