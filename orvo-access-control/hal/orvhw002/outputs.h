#pragma once

// Outputs 1 to 4: steady or pulsing modes, the state file that survives a
// daemon restart, and the output commands to the first coprocessor.
#include <cstdint>
#include <functional>
#include <mutex>

namespace orvhw002 {

class Outputs {
  public:
    enum Mode : int { steady_off = 0, steady_on = 1, pulsing_off = 2, pulsing_on = 3 };
    using Send = std::function<void(const uint8_t *bytes, std::size_t length)>;

    explicit Outputs(Send send) : send_(std::move(send)) {}

    void set_state(int output, bool state);
    void set_pulse(int output, bool level, int duration_ms);
    bool get_state(int output);
    // Reads the state file at start-up: modes only, no command goes out.
    void restore();

  private:
    struct Output {
        int mode = steady_off;
        int64_t pulse_start_ms = 0;
        int64_t pulse_duration_ms = 0;
    };

    void write_state_file();

    Send send_;
    std::mutex lock_;
    Output outputs_[4];
};

} // namespace orvhw002
