#pragma once

// Bytes, a fake clock and a scripted peer on a socket pair for the client
// tests. The peer decodes what the client writes with its own few lines, not
// with the client's unpacker, so that one shared mistake cannot pass.

#include <mqtt/mqtt_client.h>

#include <libtul/handles.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int value : values)
        out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

inline Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

inline Bytes operator+(Bytes left, const Bytes &right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

inline std::string hex(const Bytes &value) {
    std::string out;
    char digits[4];
    for (std::uint8_t byte : value) {
        std::snprintf(digits, sizeof digits, "%02X ", byte);
        out += digits;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// Seconds that move only when the test says so.
struct FakeClock {
    std::atomic<std::int64_t> seconds{1000};
    static std::int64_t read(void *self) { return static_cast<FakeClock *>(self)->seconds.load(); }
    void install(mqtt_client &client) {
        client.clock = &FakeClock::read;
        client.clock_context = this;
    }
};

// One packet as the peer saw it on the wire.
struct Packet {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    Bytes body;
    Bytes raw;
    std::uint16_t id() const { return static_cast<std::uint16_t>(body.at(0) << 8 | body.at(1)); }
};

// The far end of a socket pair whose near end the client uses.
class PeerSocket {
  public:
    PeerSocket() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        client_.reset(fds[0]);
        peer_.reset(fds[1]);
        ::fcntl(client_.get(), F_SETFL, ::fcntl(client_.get(), F_GETFL) | O_NONBLOCK);
    }

    int client_fd() const { return client_.get(); }
    int peer_fd() const { return peer_.get(); }
    void close_peer() { peer_.reset(); }

    void write(const Bytes &data) const {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t wrote = ::send(peer_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (wrote <= 0)
                throw std::runtime_error("peer write");
            done += static_cast<std::size_t>(wrote);
        }
    }

    // Writes what the socket takes now and drops it from `data`. A broker
    // never blocks on a client: one that did could wait on a client that
    // waits on it.
    void write_some(Bytes &data) const {
        if (data.empty())
            return;
        const ssize_t wrote = ::send(peer_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0)
            data.erase(data.begin(), data.begin() + wrote);
    }

    // The next whole packet the client wrote, or none within the deadline.
    std::optional<Packet> read_packet(std::chrono::milliseconds within = 2000ms) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (auto packet = take_packet())
                return packet;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(static_cast<int>(left.count())))
                return std::nullopt;
        }
    }

    // Every whole packet the client has written so far.
    std::vector<Packet> drain() {
        std::vector<Packet> packets;
        while (fill(0)) {
        }
        while (auto packet = take_packet())
            packets.push_back(std::move(*packet));
        return packets;
    }

  private:
    // Reads what arrives within timeout_ms; false when nothing did.
    bool fill(int timeout_ms) {
        pollfd entry{peer_.get(), POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) <= 0)
            return false;
        std::uint8_t chunk[65536];
        const ssize_t got = ::recv(peer_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0)
            return false;
        pending_.insert(pending_.end(), chunk, chunk + got);
        return true;
    }

    std::optional<Packet> take_packet() {
        std::size_t at = 1;
        std::size_t remaining = 0;
        unsigned shift = 0;
        for (;;) {
            if (at >= pending_.size())
                return std::nullopt;
            const std::uint8_t digit = pending_[at++];
            remaining += std::size_t{digit & 0x7Fu} << shift;
            shift += 7;
            if ((digit & 0x80) == 0)
                break;
        }
        if (pending_.size() - at < remaining)
            return std::nullopt;
        Packet packet;
        packet.type = pending_[0] >> 4;
        packet.flags = pending_[0] & 0x0F;
        packet.body.assign(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                           pending_.begin() + static_cast<std::ptrdiff_t>(at + remaining));
        packet.raw.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at + remaining));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at + remaining));
        return packet;
    }

    tul::UniqueFd client_;
    tul::UniqueFd peer_;
    Bytes pending_;
};

// A PUBLISH as the publish callback saw it, copied out of the receive buffer.
struct Received {
    bool duplicate = false;
    int qos = 0;
    bool retain = false;
    std::string topic;
    std::uint16_t packet_id = 0;
    std::string payload;
};

inline Received copy_message(const mqtt_publish_message &message) {
    Received out;
    out.duplicate = message.duplicate;
    out.qos = message.qos;
    out.retain = message.retain;
    out.topic.assign(message.topic, message.topic_length);
    out.packet_id = message.packet_id;
    out.payload.assign(static_cast<const char *>(message.payload), message.payload_size);
    return out;
}

// The owner side of a client on a socket pair: every reconnect opens a new
// pair, reinits with the test's buffers and connects as the access-control
// daemon does (client id "orvo-access-control", flags 0, keep-alive 400).
class ScriptedClient {
  public:
    explicit ScriptedClient(std::size_t send_size = 4096, std::size_t recv_size = 4096)
        : send_buffer_(send_size), recv_buffer_(recv_size) {
        mqtt_client_init(&client, &ScriptedClient::reconnect, this, &ScriptedClient::publish, this);
        clock.install(client);
    }

    // Runs a sync step; the first one connects. The CONNECT is read off the
    // wire and answered with CONNACK (0, return_code).
    int connect(int return_code = 0) {
        const int synced = mqtt_client_sync(&client);
        if (synced != MQTT_OK)
            return synced;
        connect_packet = peer().read_packet();
        if (!connect_packet)
            return MQTT_UNKNOWN_ERROR;
        peer().write(bytes({0x20, 0x02, 0x00, return_code}));
        return mqtt_client_sync(&client);
    }

    PeerSocket &peer() { return *peer_; }
    int sync() { return mqtt_client_sync(&client); }

    mqtt_client client;
    FakeClock clock;
    std::uint16_t keep_alive = 400;
    int reconnects = 0;
    std::optional<Packet> connect_packet;
    std::vector<Received> received;

  private:
    static void reconnect(mqtt_client *client, void *self_pointer) {
        auto &self = *static_cast<ScriptedClient *>(self_pointer);
        ++self.reconnects;
        self.peer_ = std::make_unique<PeerSocket>();
        mqtt_client_reinit(client, self.peer_->client_fd(), self.send_buffer_.data(), self.send_buffer_.size(),
                           self.recv_buffer_.data(), self.recv_buffer_.size());
        mqtt_client_connect(client, "orvo-access-control", nullptr, nullptr, 0, nullptr, nullptr, 0, self.keep_alive);
    }
    static void publish(void *self, const mqtt_publish_message *message) {
        static_cast<ScriptedClient *>(self)->received.push_back(copy_message(*message));
    }

    std::vector<std::uint8_t> send_buffer_;
    std::vector<std::uint8_t> recv_buffer_;
    std::unique_ptr<PeerSocket> peer_;
};

} // namespace mqtt_test
