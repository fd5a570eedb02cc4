#pragma once

// What the daemon says about the device: the identity sent with the update
// check, the MAC address, the device type the manifest must name and the
// key the payload is verified with, each from the identity flash or from
// the configuration as the settings choose.
#include "settings/settings.h"

#include <optional>
#include <string>

namespace otad {

struct CheckIdentity {
    std::string type_id, device_id, device_key; // device_id and key empty for CERT_CFG
    bool certificate = false;
    ~CheckIdentity();
};

std::optional<CheckIdentity> identity_for_check(const Settings &settings);
std::optional<std::string> identity_mac(const Settings &settings);
std::optional<std::string> identity_device_type(const Settings &settings);
std::optional<std::string> identity_public_key(const Settings &settings);

} // namespace otad
