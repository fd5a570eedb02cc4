#pragma once

// Who this module is on the discovery port, fixed at start-up: the
// configured values when they have the right form, else the board identity.

#include "datagram/datagram.h"

#include <string>

constexpr const char *kDeviceClass = "nimbra";

struct IdentityOverrides {
    std::string device_type; // used when exactly 8 characters
    std::string device_id;   // used when exactly 8 characters
    std::string serialno;    // used when 1 to 15 characters
};

// False with the log line when the board identity cannot be read.
bool local_identity_resolve(const IdentityOverrides &overrides, LocalHost &host);
