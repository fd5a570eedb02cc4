#pragma once

// One TCP connection between this module and another: packets cut from the
// byte stream (a length is checked before its payload is buffered), a write
// queue of bounded size and one timer for the deadline the session is
// waiting on. The object frees itself once its handles are closed.

#include "mesh/mesh_packet.h"

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

class MeshSession {
  public:
    enum class Kind { incoming, member, provision };

    struct Events {
        // A whole packet whose header passed the checks.
        std::function<void(MeshSession &, const MeshHeader &, std::span<const uint8_t>)> packet;
        // Outcome of connect() (0 or a libuv error).
        std::function<void(MeshSession &, int status)> connected;
        std::function<void(MeshSession &)> timeout;
        // Last call: the handles are closed, the object goes right after.
        std::function<void(MeshSession &)> closed;
    };

    static MeshSession *create(uv_loop_t *loop, Kind kind, Events events);
    // A session whose packets travel through the cloud broker to and from
    // `peer`: no socket of its own, the relay feeds it.
    static MeshSession *create_relayed(uv_loop_t *loop, Kind kind, Events events, const std::string &peer);

    bool accept(uv_stream_t *server);
    // 0 when the attempt was started, else the libuv error.
    int connect(const sockaddr *address);
    // Queues a whole packet; false when the session is closing or the queue
    // is full (the packet is dropped, the session stays).
    bool send(std::span<const uint8_t> packet);
    void arm(std::chrono::milliseconds after);
    void disarm();
    // Closes once the queued packets are written (or a short deadline passed).
    void finish();
    void close();
    bool closing() const { return closing_; }
    // Bytes that arrived through the relay.
    void feed(std::span<const uint8_t> bytes);
    bool relayed() const { return !relay_peer_.empty(); }
    const std::string &relay_peer() const { return relay_peer_; }

    Kind kind;
    std::string hostname;      // the member, once known
    std::string address;       // where an outgoing session connects to
    bool outgoing = false;
    bool tcp_connected = false; // outgoing: the TCP connect succeeded
    bool established = false;   // CONNECT answered with CONNACK 0
    std::vector<uint8_t> opening; // outgoing: the first packet, sent once connected
    std::function<void(uint8_t status)> provision_done;
    uint64_t serial = 0; // tells a session from a later one at the same address

  private:
    MeshSession(Kind kind, Events events) : kind(kind), events_(std::move(events)) {}
    void start_reading();
    void on_read(ssize_t nread);
    void consume();
    void handle_closed();

    Events events_;
    uv_tcp_t tcp_{};
    uv_timer_t timer_{};
    uv_connect_t connect_req_{};
    uv_shutdown_t shutdown_req_{};
    int open_handles_ = 0;
    bool closing_ = false;
    bool finishing_ = false;
    std::vector<uint8_t> input_;
    std::vector<char> chunk_;
    size_t queued_ = 0;
    std::string relay_peer_;
};
