#pragma once

// The CAN port that travels inside the first coprocessor's link: received
// frames go through a pipe to a reader thread that calls the frame handler.
#include "hal/hal.h"

#include <cstdint>
#include <mutex>
#include <thread>

struct fifo_pipe;

namespace orvhw002 {

class CanPort {
  public:
    CanPort() = default;
    ~CanPort() { close(); }
    CanPort(const CanPort &) = delete;
    CanPort &operator=(const CanPort &) = delete;

    bool init(int port, hal_can_handler handler, void *context);
    bool deinit(int port);
    // From the coprocessor receiver.
    void push(bool extended, uint32_t identifier, const uint8_t *data, int length);
    void close();

  private:
    struct Frame {
        bool extended;
        uint32_t identifier;
        uint8_t data[8];
        int length;
    };

    static bool check(int port);
    void read_loop(fifo_pipe *consumer);

    // Shared by the receiver's push and the shutdown, so that a frame never
    // goes into a pipe being released.
    std::mutex lock_;
    hal_can_handler handler_ = nullptr;
    void *context_ = nullptr;
    bool running_ = false;
    fifo_pipe *producer_ = nullptr;
    std::thread reader_;
};

} // namespace orvhw002
