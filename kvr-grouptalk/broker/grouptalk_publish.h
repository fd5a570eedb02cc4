#pragma once

// Publications between the local clients and the group: delivered to the
// local subscribers and, encrypted with the namespace the topic names, to
// every connected member; and the way back from a member.

#include "broker/broker_context.h"

#include <span>
#include <string_view>

// The namespace a grouptalk topic names: its 4 characters after an optional
// leading "/". Only for topics that passed the length check.
std::string_view grouptalk_namespace_of(std::string_view topic);

// A client's PUBLISH on a topic that is not a system topic; false closes the
// client's connection.
bool grouptalk_publish(BrokerContext &context, std::string_view topic, std::span<const uint8_t> payload);

// A member's PUBLISH: topic and payload encrypted with namespace `name`.
bool grouptalk_member_publish(BrokerContext &context, std::string_view name, std::span<const uint8_t> topic,
                              std::span<const uint8_t> payload);
