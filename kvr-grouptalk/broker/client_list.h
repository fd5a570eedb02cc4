#pragma once

// The local clients of the broker: one entry per accepted connection with
// its packet stream and its subscriptions, which are topics compared as
// plain text (no wildcards).

#include "broker/mqtt_packet.h"

#include <uv.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Client {
    uv_tcp_t tcp{}; // tcp.data points back to the entry
    gtalk::mqtt::Stream stream;
    std::vector<std::string> subscriptions;
    bool closing = false;

    bool subscribed(std::string_view topic) const;
};

class ClientList {
  public:
    // A new entry owned by the list; nullptr without memory.
    Client *create();
    void destroy(Client *client);
    // PUBLISH to every client with a subscription equal to the topic, once
    // per client however often it subscribed.
    void deliver(std::string_view topic, std::span<const uint8_t> payload);
    // Closes every connection; the entries go when their handles are closed.
    void close_all();
    size_t size();

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Client>> clients_;
};

ClientList &client_list();
