#pragma once

// Requests of the local daemons to the broker itself, published on topics
// under "$SYS/": the member list, this module's identity, adding and
// removing members.

#include "broker/broker_context.h"

#include <functional>
#include <span>
#include <string_view>

bool is_system_topic(std::string_view topic);

// Sends a PUBLISH to the requesting client only.
using SystemReply = std::function<bool(std::string_view topic, std::span<const uint8_t> payload)>;

// False closes the requesting client's connection.
bool system_request(BrokerContext &context, std::string_view topic, std::span<const uint8_t> payload,
                    const SystemReply &reply);
