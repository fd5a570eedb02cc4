#pragma once

// What the broker's packet handlers act on: the stores, this module's
// identity, delivery to the local subscribers and the links to the members.
// The daemon has one; tests build their own around real stores.

#include "crypto/namespace_store.h"
#include "identity/identity.h"
#include "members/member_store.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

struct BrokerContext {
    NamespaceStore &namespaces;
    MemberStore &members;
    const Identity &self;
    // PUBLISH to every local client subscribed to the topic.
    std::function<void(std::string_view topic, std::span<const uint8_t> payload)> deliver;
    // One grouptalk packet to one member; false when it could not be sent.
    std::function<bool(const std::string &hostname, std::span<const uint8_t> packet)> send_to_member;
};

BrokerContext &broker_context();
