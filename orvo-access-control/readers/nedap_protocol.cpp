// The long-range readers' line protocol, one character at a time.
#include "nedap_protocol.h"

#include <libtul/log.h>

#include <charconv>
#include <cstdio>

namespace {

constexpr const char *kTag = "READER_NEDAP";
constexpr int kPrefixRest = 3;
constexpr int kBadgeSkipped = 1 + 2 + 1 + 4;
constexpr int kBadgeReserved = 3;
constexpr int kLedSkipped = 16;
constexpr int kPowerSkipped = 17;
// Where the repeat filter looks: the serial part of the EPC.
constexpr std::size_t kRepeatOffset = 15;
constexpr std::size_t kRepeatLength = 48;
// A tag that carries a 26-bit Wiegand number: marker, then the number.
constexpr std::size_t kWiegandMarkerOffset = 4;
constexpr std::string_view kWiegandMarker = "4E2019";
constexpr std::size_t kWiegandOffset = 10;
constexpr std::size_t kWiegandDigits = 7;

} // namespace

int NedapParser::hex_digit(uint8_t byte) {
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'A' && byte <= 'F')
        return byte - 'A' + 10;
    if (byte >= 'a' && byte <= 'f')
        return byte - 'a' + 10;
    return -1;
}

void NedapParser::reset() {
    state_ = State::idle;
    count_ = 0;
    length_ = 0;
    scratch_.clear();
    message_ = NedapMessage{};
}

std::optional<NedapMessage> NedapParser::feed(uint8_t byte) {
    switch (state_) {
    case State::idle:
        switch (byte) {
        case '4':
            reset();
            scratch_.push_back('4');
            count_ = kPrefixRest;
            state_ = State::prefix;
            break;
        case 'S':
            reset();
            message_.kind = NedapKind::power_up;
            count_ = kPowerSkipped;
            state_ = State::power_skip;
            break;
        case 'D':
            reset();
            message_.kind = NedapKind::done;
            state_ = State::done_o;
            break;
        case '5':
            tul_log_debug(kTag, "Could not execute message\n");
            break;
        case '6':
            tul_log_debug(kTag, "Unknown command\n");
            break;
        case '8':
            tul_log_debug(kTag, "Message executed\n");
            break;
        default:
            break;
        }
        return std::nullopt;

    case State::prefix:
        // A line end inside a counted field is a message cut short: start
        // over rather than read the next message as the rest of this one.
        if (line_end(byte)) {
            reset();
            return std::nullopt;
        }
        scratch_.push_back(static_cast<char>(byte));
        if (--count_ > 0)
            return std::nullopt;
        if (scratch_ == "4001") {
            message_.kind = NedapKind::badge;
            count_ = kBadgeSkipped;
            state_ = State::badge_skip;
        } else if (scratch_ == "4201") {
            if (reader_type_ == 2)
                tul_log_debug(kTag, "LED response 10B for access\n");
            else if (reader_type_ == 1)
                tul_log_debug(kTag, "LED response 16B for target\n");
            message_.kind = NedapKind::led_response;
            count_ = kLedSkipped;
            state_ = State::led_skip;
        } else {
            tul_log_debug(kTag, "Unknown prefix received\n");
            reset();
        }
        scratch_.clear();
        return std::nullopt;

    case State::badge_skip:
    case State::badge_reserved:
    case State::led_skip:
    case State::power_skip:
        if (line_end(byte)) {
            reset();
            return std::nullopt;
        }
        if (--count_ > 0)
            return std::nullopt;
        if (state_ == State::badge_skip) {
            count_ = kBadgeReserved;
            state_ = State::badge_reserved;
        } else if (state_ == State::badge_reserved) {
            state_ = State::badge_epc_length;
        } else if (state_ == State::led_skip) {
            state_ = State::expect_cr;
        } else {
            state_ = State::power_kind;
        }
        return std::nullopt;

    case State::badge_epc_length: {
        const int length = hex_digit(byte);
        if (length < 0) {
            reset();
            return std::nullopt;
        }
        if (length > kMaxDataBytes) {
            tul_log_error(kTag, "EPC data length %d is bigger than driver maximum %d\n", length, kMaxDataBytes);
            reset();
            return std::nullopt;
        }
        length_ = length;
        count_ = 2 * length;
        state_ = count_ > 0 ? State::badge_epc : State::badge_after_epc;
        return std::nullopt;
    }

    case State::badge_epc:
    case State::badge_tag:
        if (line_end(byte)) {
            reset();
            return std::nullopt;
        }
        (state_ == State::badge_epc ? message_.epc : message_.tag).push_back(static_cast<char>(byte));
        if (--count_ > 0)
            return std::nullopt;
        state_ = state_ == State::badge_epc ? State::badge_after_epc : State::badge_rest;
        return std::nullopt;

    case State::badge_after_epc: {
        if (byte == '\r') {
            state_ = State::expect_lf;
            return std::nullopt;
        }
        const int length = hex_digit(byte);
        if (length < 0) {
            reset();
            return std::nullopt;
        }
        if (length > kMaxDataBytes) {
            tul_log_error(kTag, "TAG data length %d is bigger than driver maximum %d\n", length, kMaxDataBytes);
            reset();
            return std::nullopt;
        }
        length_ = length;
        count_ = 2 * length;
        state_ = count_ > 0 ? State::badge_tag : State::badge_rest;
        return std::nullopt;
    }

    case State::badge_rest:
        if (byte == '\r')
            state_ = State::expect_lf;
        else if (byte == '\n')
            reset();
        return std::nullopt;

    case State::power_kind:
        switch (byte) {
        case 'T':
            message_.reader_kind = 1;
            break;
        case 'A':
            message_.reader_kind = 2;
            break;
        case 'R':
            message_.reader_kind = 3;
            break;
        default:
            tul_log_error(kTag, "Unknown Nedap reader type %c\n", byte);
            reset();
            return std::nullopt;
        }
        state_ = State::power_to_space;
        return std::nullopt;

    case State::power_to_space:
        if (line_end(byte))
            reset();
        else if (byte == ' ')
            state_ = State::power_version;
        return std::nullopt;

    case State::power_version:
        if (byte == '\r') {
            state_ = State::expect_lf;
        } else if (byte == '\n') {
            reset();
        } else if (byte == 'v') {
            message_.version.clear();
        } else if (message_.version.size() < kMaxVersion) {
            message_.version.push_back(static_cast<char>(byte));
        }
        return std::nullopt;

    case State::done_o:
    case State::done_n:
    case State::done_e: {
        const char wanted = state_ == State::done_o ? 'O' : state_ == State::done_n ? 'N' : 'E';
        if (byte != wanted) {
            tul_log_error(kTag, "Expected '%c' from DONE, got '%c'\n", wanted, byte);
            reset();
            return std::nullopt;
        }
        state_ = state_ == State::done_o ? State::done_n : state_ == State::done_n ? State::done_e : State::expect_cr;
        return std::nullopt;
    }

    case State::expect_cr:
        if (byte != '\r') {
            tul_log_error(kTag, "Expected carriage return got '%02X'\n", byte);
            reset();
            return std::nullopt;
        }
        state_ = State::expect_lf;
        return std::nullopt;

    case State::expect_lf: {
        if (byte != '\n') {
            tul_log_error(kTag, "Expected newline got '%02X'\n", byte);
            reset();
            return std::nullopt;
        }
        NedapMessage done = std::move(message_);
        reset();
        switch (done.kind) {
        case NedapKind::power_up:
            tul_log_debug(kTag, "Received POWER UP event, version: %s\n", done.version.c_str());
            break;
        case NedapKind::led_response:
            tul_log_debug(kTag, "LED control OK\n");
            break;
        case NedapKind::done:
            tul_log_debug(kTag, "Received DONE\n");
            break;
        case NedapKind::badge:
            break;
        }
        return done;
    }
    }
    return std::nullopt;
}

bool NedapRepeatFilter::accept(const std::string &epc, int64_t now_ms) {
    // A short EPC has no serial part beyond the offset: the whole text is
    // compared, so that two different short badges are never taken for one.
    const std::string key = epc.size() > kRepeatOffset ? epc.substr(kRepeatOffset, kRepeatLength) : epc;
    if (key != last_) {
        last_ = key;
    } else if (now_ms - accepted_ms_ < kWindowMs) {
        tul_log_debug(kTag, "Same badge as last time, within rate limit, not sending event\n");
        return false;
    } else {
        tul_log_debug(kTag, "Same badge as last time, rate limit passed\n");
    }
    accepted_ms_ = now_ms;
    return true;
}

std::string nedap_badge_code(const std::string &epc) {
    if (epc.size() < kWiegandOffset + kWiegandDigits ||
        epc.compare(kWiegandMarkerOffset, kWiegandMarker.size(), kWiegandMarker) != 0)
        return epc;
    uint32_t v = 0;
    const char *first = epc.data() + kWiegandOffset;
    const char *last = first + kWiegandDigits;
    const auto [end, error] = std::from_chars(first, last, v, 16);
    if (error != std::errc() || end != last)
        return epc;
    const unsigned facility = v >> 19;
    const unsigned card = (v >> 3) & 0xFFFFu;
    tul_log_debug(kTag, "Scanned 26-bit wiegand badge, facility code: %03d, tag id: %06d\n", facility, card);
    char text[16];
    std::snprintf(text, sizeof text, "%06u", card);
    return text;
}

std::string nedap_led_command(uint8_t state) {
    char text[16];
    std::snprintf(text, sizeof text, "0201%02X\r\n", state);
    return text;
}
