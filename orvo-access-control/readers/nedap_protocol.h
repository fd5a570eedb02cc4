#pragma once

// The line protocol of the long-range badge and vehicle tag readers: a
// parser fed one character at a time, the repeat filter of badge reads, the
// tags that carry a 26-bit Wiegand number and the LED command.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

enum class NedapKind { power_up = 0, badge = 1, led_response = 2, done = 3 };

// One complete message, handed over at its final line feed.
struct NedapMessage {
    NedapKind kind = NedapKind::power_up;
    std::string epc;      // badge: hexadecimal text, 2 x EPC length characters
    std::string tag;      // badge: the TAG field, when there is one
    int reader_kind = 0;  // power-up: 1 "T", 2 "A", 3 "R"
    std::string version;  // power-up
};

class NedapParser {
  public:
    // 4001/4201 messages name their fields in bytes of at most this size.
    static constexpr int kMaxDataBytes = 64;
    // The power-up message's version text is kept to this many characters.
    static constexpr std::size_t kMaxVersion = 31;

    // The reader type (1 target, 2 access) only words a debug line.
    explicit NedapParser(int reader_type = 0) : reader_type_(reader_type) {}
    std::optional<NedapMessage> feed(uint8_t byte);
    // Whether the parser waits for the first character of a message.
    bool idle() const { return state_ == State::idle; }

  private:
    enum class State {
        idle,
        prefix,
        badge_skip,
        badge_reserved,
        badge_epc_length,
        badge_epc,
        badge_after_epc,
        badge_tag,
        badge_rest,
        led_skip,
        power_skip,
        power_kind,
        power_to_space,
        power_version,
        done_o,
        done_n,
        done_e,
        expect_cr,
        expect_lf,
    };

    void reset();
    static bool line_end(uint8_t byte) { return byte == '\r' || byte == '\n'; }
    static int hex_digit(uint8_t byte);

    int reader_type_;
    State state_ = State::idle;
    int count_ = 0;   // characters still to take in the current field
    int length_ = 0;  // bytes of the EPC or TAG field
    std::string scratch_;
    NedapMessage message_;
};

// Drops a badge read again within 4 s of the last accepted read of the same
// badge; the clock is the caller's (milliseconds, steady).
class NedapRepeatFilter {
  public:
    static constexpr int64_t kWindowMs = 4000;
    bool accept(const std::string &epc, int64_t now_ms);

  private:
    std::string last_;
    int64_t accepted_ms_ = 0;
};

// The text a badge read is sent as: the EPC text, or the card number of a
// tag carrying a 26-bit Wiegand number printed as six decimal digits.
std::string nedap_badge_code(const std::string &epc);

// "0201%02X\r\n" with the LED state byte.
std::string nedap_led_command(uint8_t state);
