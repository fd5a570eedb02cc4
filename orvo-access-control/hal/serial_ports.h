#pragma once

// The user serial ports of a board: up to two, port 1 optionally with an
// RS-485 direction line. The boards differ in devices, direction line and
// the texts of their log lines.
#include "hal/hal.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace hal_serial {

struct SerialLayout {
    const char *tag;
    const char *devices[2]; // null: the board has no such port
    const char *direction;  // port 1's RS-485 direction file; null: none
    // Log lines (formats) as each board words them.
    const char *bad_baud;        // %d baud
    const char *open_failed;     // %s device
    const char *thread_failed;   // %d port
    const char *read_failed;     // %d errno, %s text
    const char *read_eof;        // %d errno, %s text
    const char *not_initialized; // %d port
};

class SerialPorts {
  public:
    explicit SerialPorts(const SerialLayout &layout) : layout_(layout) {
        ports_[0].device = layout.devices[0];
        ports_[1].device = layout.devices[1];
    }
    ~SerialPorts() { stop(); }
    SerialPorts(const SerialPorts &) = delete;
    SerialPorts &operator=(const SerialPorts &) = delete;

    bool init(int port, int baud, int rs485, int mode, hal_byte_handler handler, void *context);
    bool deinit(int port);
    bool send(int port, const uint8_t *bytes, int length);
    void stop();

  private:
    struct Port {
        const char *device = nullptr;
        std::mutex fd_lock; // a send and the receiver's close
        std::atomic<int> fd{-1};
        std::atomic<int64_t> last_byte_ms{0};
        int rs485 = 0;
        hal_byte_handler handler = nullptr;
        void *context = nullptr;
        std::atomic<bool> running{false};
        // True while no receiver thread runs, also before the first one.
        std::atomic<bool> finished{true};
        std::thread receiver;
    };

    Port *port_of(int port);
    void receive_loop(Port *p);
    void close_port(Port *p);
    bool set_direction(bool on);

    const SerialLayout layout_;
    Port ports_[2];
};

} // namespace hal_serial
