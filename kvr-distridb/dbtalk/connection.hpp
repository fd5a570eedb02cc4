#pragma once

// The link to the group messaging daemon: one MQTT client on loopback,
// a send queue and a send worker, a receive queue and a receive worker
// that hands every message to the handler of its topic.
#include <libtul/handles.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace distridb {

class Connection {
  public:
    // payload is null for an empty or missing payload only when the
    // message carried none; text that is not JSON never reaches a handler.
    using Handler = std::function<bool(json_object *payload)>;
    struct Topic {
        std::string name;
        Handler handler;
    };
    struct Options {
        std::uint16_t port = 2001;
        std::string client_id = "kvr-distridb";
        // Runs on the client thread once subscribed; it must not wait.
        std::function<void()> on_connected;
    };

    Connection();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Subscribes in table order. Returns once the first connection is up;
    // false only when the workers cannot be started.
    bool start(std::vector<Topic> topics, Options options);
    // Queues the message for the send worker; never waits on the network.
    bool publish(const std::string &topic, json_object *payload);
    bool connected() const;
    // Stops the workers and closes the link (tests; the daemon never stops).
    void stop();

    // What the receive worker does with a message: its data (null when it
    // carried none) parsed and handed to the handler of its topic.
    static void dispatch(const std::vector<Topic> &topics, const std::string &topic, const std::string *data);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace distridb
