#pragma once

// The MDBP server: a listener, one thread per connected client in a fixed
// table of slots, a ping every second, and broadcasts to every client.
#include <json-c/json.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace distridb {

class MdbpServer {
  public:
    static constexpr int kSlots = 16;
    // A request with its payload (null for an empty one); false closes the
    // client's connection.
    using Handler = std::function<bool(int slot, std::uint8_t type, json_object *payload)>;

    MdbpServer() = default;
    ~MdbpServer();
    MdbpServer(const MdbpServer &) = delete;
    MdbpServer &operator=(const MdbpServer &) = delete;

    bool start(bool loopback_only, std::uint16_t port, Handler handler);
    void stop();

    // Header and payload (none for null) to one client, as one frame.
    bool respond(int slot, std::uint8_t type, json_object *payload);
    // To every connected client in slot order; false when any write failed.
    bool broadcast(std::uint8_t type, json_object *payload);

    // Frames gathered for several clients, each client's in its order, to
    // go out with one write per client.
    class Outbox {
      public:
        void to(int slot, std::uint8_t type, json_object *payload);
        // To every client connected when the outbox is sent.
        void to_all(std::uint8_t type, json_object *payload);

      private:
        friend class MdbpServer;
        std::array<std::string, kSlots> bytes_;
    };
    enum class Sent { nothing, written, absent, failed };
    // What became of each slot's frames (absent: no client there).
    std::array<Sent, kSlots> send(const Outbox &outbox);

  private:
    struct Slot {
        std::mutex mutex;
        int fd = -1;
    };

    void listen_loop();
    void ping_loop();
    void serve(int index);
    void close_slot(int index);
    bool write_to(int index, std::uint8_t type, const std::string &payload);
    Sent write_bytes_to(int index, const std::string &bytes);
    int open_listener();
    void accept_client(int fd);

    std::array<Slot, kSlots> slots_;
    std::mutex table_mutex_; // taking a free slot
    Handler handler_;
    bool loopback_only_ = true;
    std::uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<int> listener_{-1};
    std::thread listener_thread_, ping_thread_;
    std::mutex stop_mutex_;
    // Client threads run detached; stop() waits for this to reach zero.
    std::mutex clients_mutex_;
    std::condition_variable clients_changed_;
    int client_threads_ = 0;
};

} // namespace distridb
