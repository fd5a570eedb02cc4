#pragma once

// The two barcode scanners' byte streams and command frames.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Serial scanner: STX, a symbology byte, the text, CR.
struct ParkareCode {
    bool symbology = false; // true for "s"
    std::string text;
};

class ParkareParser {
  public:
    static constexpr std::size_t kMaxText = 255;
    std::optional<ParkareCode> feed(uint8_t byte);

  private:
    int state_ = 0; // 0 idle, 1 after STX, 2 collecting text
    bool overflow_ = false;
    ParkareCode code_;
};

// SYN "M" CR, command, sub-command, data, ".".
std::string parkare_command(const std::string &command, const std::string &sub, const std::string &data);

// USB scanner: codes end in CR LF; command answers end in ";" ETX.
class NewlandParser {
  public:
    static constexpr std::size_t kMaxPending = 254;
    // The code text of a finished code, ECI prefix handled.
    std::optional<std::string> feed(uint8_t byte);

  private:
    std::string buffer_;
};

// "~" SOH "0000" "#", the command text, ";" ETX.
std::string newland_command(const std::string &text);
// The command texts (unframed). LEDONI: the colour of a LED function (3 denied, 4 granted, 5, 6) and the
// duration clamped to 10..10000 ms; nothing for an unknown function.
std::optional<std::string> newland_led_command(int function, int duration_ms);
// BEEPON: the tone of a buzzer function (1, 4); nothing for another.
std::optional<std::string> newland_buzzer_command(int function);
