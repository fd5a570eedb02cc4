#pragma once

// The discovery protocol of one module: answers to the queries it receives,
// and the host look-ups and service discoveries asked of it by local
// programs. Received datagrams come from the receive thread; look-ups and
// discoveries run on the REST threads and wait for the answers.

#include "datagram/datagram.h"
#include "datagram/repeat_filter.h"
#include "net/interfaces.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How datagrams leave the module: the interface list and one send.
struct DiscoveryTransport {
    std::function<bool(std::vector<BroadcastTarget> &)> targets;
    std::function<void(const BroadcastTarget &, const std::string &)> send;
};

// One answering host, "none" for an address its answer did not carry.
struct HostAnswer {
    std::string name, serialno, ipv4, ipv6, device_class, device_type;
};

class Discovery {
  public:
    Discovery(LocalHost local, DiscoveryTransport transport);

    // One datagram from the receive thread.
    void receive(std::string_view text);

    // Broadcasts an address request up to three times, each waiting
    // `attempt_wait` for the answer; false after the last time-out or when
    // it cannot be sent. Look-ups run one at a time.
    bool lookup(const std::string &name, HostAnswer &answer);
    // Broadcasts one query and collects the answers for `collect`.
    bool discover(const std::string &device_class, const std::string &device_type, std::vector<HostAnswer> &answers);

    std::chrono::milliseconds attempt_wait{300};
    std::chrono::milliseconds collect{300};
    static constexpr int kAttempts = 3;

  private:
    bool broadcast(const std::string &datagram);
    // The answer on every interface, each with its own id and address.
    bool answer_everywhere(int type);
    void on_ara(const Datagram &d);
    void on_sda(const Datagram &d);

    const LocalHost local_;
    DiscoveryTransport transport_;
    RepeatFilter repeats_; // receive thread only

    // Serialises look-ups: the lookup state below is one look-up's.
    std::mutex lookup_serial_;
    std::mutex discovery_serial_;
    // Guards the lookup and discovery state; `answered` signals the
    // waiting look-up.
    std::mutex mutex_;
    std::condition_variable answered_;
    bool lookup_active_ = false;
    bool lookup_answered_ = false;
    std::string lookup_name_;
    HostAnswer lookup_answer_;
    bool discovery_active_ = false;
    std::vector<HostAnswer> *discovery_answers_ = nullptr;
};
