#pragma once

// The line protocol of the second coprocessor, fed one byte at a time:
// "K" port ":" key, "P" port ":" text "\n", "W" port ":" hh ":" text "\n".
#include <cstdint>
#include <string_view>

namespace orvhw002 {

struct Coproc2Sink {
    virtual ~Coproc2Sink() = default;
    virtual void key(int port, char key) = 0;
    virtual void badge(int port, std::string_view text) = 0;
    virtual void wiegand(int port, int bits, std::string_view text) = 0;
};

class Coproc2Parser {
  public:
    static constexpr int kMaxText = 127;

    explicit Coproc2Parser(Coproc2Sink &sink) : sink_(sink) {}
    void reset();
    void feed(uint8_t byte);

  private:
    enum class State {
        idle,
        key_port,
        key_colon,
        key,
        badge_port,
        badge_colon,
        badge_text,
        wiegand_port,
        wiegand_colon,
        wiegand_bits_high,
        wiegand_bits_low,
        wiegand_bits_colon,
        wiegand_text,
    };

    // A start character begins a new message; anything else leaves the
    // parser idle.
    void start(uint8_t byte);
    void collect(uint8_t byte);

    Coproc2Sink &sink_;
    State state_ = State::idle;
    int port_ = 1;
    int bits_ = 0;
    char text_[kMaxText + 1] = {};
    int length_ = 0;
};

} // namespace orvhw002
