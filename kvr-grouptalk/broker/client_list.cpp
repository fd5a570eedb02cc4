// The broker's local clients, each with its packet stream and its
// subscriptions.
#include "broker/client_list.h"

#include "broker/client_server.h"

#include <libtul/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr const char *kTag = "CLIENT-SERVER";

} // namespace

bool Client::subscribed(std::string_view topic) const {
    return std::find(subscriptions.begin(), subscriptions.end(), topic) != subscriptions.end();
}

Client *ClientList::create() {
    std::lock_guard lock(mutex_);
    try {
        // Room is made before the client is allocated, so the emplace_back below cannot throw and
        // leak it.
        clients_.reserve(clients_.size() + 1);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to expand the client array (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return nullptr;
    }
    Client *client = new (std::nothrow) Client;
    if (client == nullptr) {
        tul_log_error(kTag, "No memory to create a new client (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return nullptr;
    }
    // Libuv callbacks receive only the handle; this pointer leads them back to the client.
    client->tcp.data = client;
    clients_.emplace_back(client);
    return client;
}

void ClientList::destroy(Client *client) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [client](const std::unique_ptr<Client> &entry) { return entry.get() == client; });
}

// Holds the lock through all the writes. That works because a failed write ends in client_close,
// which only schedules the removal; a direct destroy would deadlock here and break the loop.
void ClientList::deliver(std::string_view topic, std::span<const uint8_t> payload) {
    std::shared_ptr<std::string> packet;
    std::lock_guard lock(mutex_);
    for (const auto &client : clients_) {
        if (!client->subscribed(topic))
            continue;
        if (!packet) {
            // Encoded once, shared by the writes to every subscriber.
            packet = std::make_shared<std::string>();
            if (!gtalk::mqtt::encode_publish(*packet, topic, payload))
                return;
        }
        tul_log_debug(kTag, "Publishing '%.*s' to client \n", static_cast<int>(topic.size()), topic.data());
        client_send(*client, packet);
    }
}

void ClientList::close_all() {
    std::vector<Client *> open;
    {
        std::lock_guard lock(mutex_);
        for (const auto &client : clients_)
            open.push_back(client.get());
    }
    // Closing runs on a copy, without the lock. The pointers stay valid because entries are freed
    // only in the close callbacks.
    for (Client *client : open)
        client_close(*client);
}

size_t ClientList::size() {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

ClientList &client_list() {
    static ClientList list;
    return list;
}
