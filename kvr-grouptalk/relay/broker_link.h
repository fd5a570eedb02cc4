#pragma once

// The link to the cloud MQTT broker that relays grouptalk packets to members
// out of reach on the LAN. Not built yet: starting it does nothing.

#include <uv.h>

#include <cstdint>
#include <string>

// Start-up step.
bool broker_link_start(uv_loop_t *loop, const std::string &address, uint16_t port);
void broker_link_close();
