// The barcode scanners' byte streams and command frames.
#include "barcode_protocol.h"

#include <libtul/log.h>

#include <algorithm>

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr const char *kParkareTag = "READER_PARKARE_BARCODE";
constexpr const char *kNewlandTag = "READER_NEWLAND_FM3080";
// ECI 000026 (octal 26): UTF-8, which every consumer of codes takes anyway.
constexpr int kEciUtf8 = 22;
constexpr std::size_t kEciLength = 7;

} // namespace

std::optional<ParkareCode> ParkareParser::feed(uint8_t byte) {
    switch (state_) {
    case 0:
        if (byte == kStx) {
            code_ = ParkareCode{};
            overflow_ = false;
            state_ = 1;
        }
        return std::nullopt;
    case 1:
        code_.symbology = byte == 's';
        state_ = 2;
        return std::nullopt;
    default:
        if (byte != kCr) {
            if (code_.text.size() < kMaxText)
                code_.text.push_back(static_cast<char>(byte));
            else
                overflow_ = true;
            return std::nullopt;
        }
        state_ = 0;
        // A code cut to the buffer would be some other code: drop it whole.
        if (overflow_) {
            tul_log_warning(kParkareTag, "Dropping barcode longer than %zu characters\n", kMaxText);
            return std::nullopt;
        }
        return std::move(code_);
    }
}

std::string parkare_command(const std::string &command, const std::string &sub, const std::string &data) {
    return std::string("\x16M\r") + command + sub + data + ".";
}

std::optional<std::string> NewlandParser::feed(uint8_t byte) {
    buffer_.push_back(static_cast<char>(byte));
    if (buffer_.size() > kMaxPending) {
        tul_log_error(kNewlandTag, "Parser buffer overflow\n");
        buffer_.clear();
        return std::nullopt;
    }
    const std::size_t n = buffer_.size();
    if (byte == kEtx && n >= 2 && buffer_[n - 2] == ';') {
        buffer_.clear();
        return std::nullopt;
    }
    if (byte != kLf || n < 2 || buffer_[n - 2] != static_cast<char>(kCr))
        return std::nullopt;
    std::string text = buffer_.substr(0, n - 2);
    buffer_.clear();
    if (text.size() > 6 && text[0] == '\\' &&
        std::all_of(text.begin() + 1, text.begin() + kEciLength, [](char c) { return c >= '0' && c <= '9'; })) {
        // The six digits are the designator in octal; with an 8 or a 9 they
        // are no octal number, and the warning shows them as they stand.
        int octal = 0;
        int decimal = 0;
        bool is_octal = true;
        for (std::size_t i = 1; i < kEciLength; ++i) {
            is_octal = is_octal && text[i] <= '7';
            octal = octal * 8 + (text[i] - '0');
            decimal = decimal * 10 + (text[i] - '0');
        }
        const int eci = is_octal ? octal : decimal;
        if (is_octal && eci == kEciUtf8)
            text.erase(0, kEciLength);
        else
            tul_log_warning(kNewlandTag, "Unsupported ECI prefix '%d' in code '%s'", eci, text.c_str());
    }
    return text;
}

std::string newland_command(const std::string &text) {
    return std::string("\x7E\x01") + "0000#" + text + ";\x03";
}

std::optional<std::string> newland_led_command(int function, int duration_ms) {
    const char *colour = nullptr;
    switch (function) {
    case 3:
        colour = "0";
        break;
    case 4:
        colour = "2";
        break;
    case 5:
        colour = "3";
        break;
    case 6:
        colour = "1";
        break;
    default:
        tul_log_warning(kNewlandTag, "LED function 1 not supported: '%u'", static_cast<unsigned>(function));
        return std::nullopt;
    }
    const int duration = std::clamp(duration_ms, 10, 10000);
    return std::string("LEDONI") + colour + "C" + std::to_string(duration) + "D";
}

std::optional<std::string> newland_buzzer_command(int function) {
    if (function == 1)
        return std::string("BEEPON2800F100T20V");
    if (function == 4)
        return std::string("BEEPON1000F1000T20V");
    tul_log_warning(kNewlandTag, "Buzzer function 1 not supported: '%u'", static_cast<unsigned>(function));
    return std::nullopt;
}
