#pragma once

// The connector's requests to the platform, over libnimbra-api's transport
// with its own user agent and a 60 s deadline.
#include "platform/node.h"

#include <string>

namespace connector {

void platform_setup(const std::string &address, const std::string &ca_file);
bool platform_hello();
// True when the platform answered 201.
bool platform_register_key(const std::string &public_key);
// The answer's status and body; status 0 when none came.
long platform_connect(std::string &body);

} // namespace connector
