#pragma once

// The two user serial ports: port 1 (RS-485 capable) and port 2.
#include "hal/hal.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace orvhw002 {

inline constexpr const char *kPort1Device = "/dev/ttyS2";
inline constexpr const char *kPort2Device = "/dev/ttyUSB0";

class SerialPorts {
  public:
    SerialPorts() {
        ports_[0].device = kPort1Device;
        ports_[1].device = kPort2Device;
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
    static bool set_direction(bool on);

    Port ports_[2];
};

} // namespace orvhw002
