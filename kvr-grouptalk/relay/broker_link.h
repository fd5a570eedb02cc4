#pragma once

// The link to the cloud MQTT broker that relays grouptalk packets between
// members out of reach of each other on the LAN: one TLS connection, the
// module's own address topic subscribed, packets for a member published on
// that member's topic. Event loop thread only.

#include <uv.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

struct BrokerLinkSettings {
    std::string address; // host name or address of the broker
    uint16_t port = 0;
    std::string ca_file; // the authorities to trust; empty: the system's
    bool ipv6_enabled = false;
};

// Start-up step: from now on a timer keeps the link up, retrying every
// second while the broker cannot be reached.
bool broker_link_start(uv_loop_t *loop, const BrokerLinkSettings &settings);
void broker_link_close();
bool broker_link_online();

// One grouptalk packet to a member through the broker; false when the link
// is down or its queue is full.
bool broker_link_send(const std::string &hostname, std::span<const uint8_t> packet);

// A grouptalk packet relayed from `sender`.
using BrokerReceiver = std::function<void(const std::string &sender, std::span<const uint8_t> packet)>;
void broker_link_set_receiver(BrokerReceiver receiver);
// Called each time the link comes online and each time it goes down.
void broker_link_set_online_listener(std::function<void(bool online)> listener);
