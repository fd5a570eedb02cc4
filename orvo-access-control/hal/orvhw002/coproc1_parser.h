#pragma once

// Frames from the first coprocessor, fed one byte at a time: CAN data frames,
// input changes and the input status bitmap.
#include <cstdint>

namespace orvhw002 {

struct Coproc1Sink {
    virtual ~Coproc1Sink() = default;
    virtual void can_frame(bool extended, uint32_t identifier, const uint8_t *data, int length) = 0;
    // input 1..6; active when the coprocessor sent FF
    virtual void input_change(int input, bool active) = 0;
    virtual void input_status(uint8_t bitmap) = 0;
};

class Coproc1Parser {
  public:
    explicit Coproc1Parser(Coproc1Sink &sink) : sink_(sink) {}
    void reset() { state_ = State::sync0; }
    void feed(uint8_t byte);

  private:
    enum class State {
        sync0,
        sync1,
        type,
        identifier,
        length,
        data,
        status,
        input_number,
        input_state,
    };

    Coproc1Sink &sink_;
    State state_ = State::sync0;
    bool extended_ = false;
    int identifier_bytes_ = 0;
    uint32_t identifier_ = 0;
    int length_ = 0;
    int received_ = 0;
    uint8_t data_[8] = {};
    int input_ = 0;
};

} // namespace orvhw002
