/*
 * Decodes the second coprocessor's text messages for keys, badges and Wiegand codes, one byte per
 * call. Each message walks its own chain of states, while port, bit count and text gather in
 * members until the sink is called. A byte that does not fit is offered to start(), so a K, P or W
 * in the wrong place opens a new message instead of being lost.
 */
#include "coproc2_parser.h"

namespace orvhw002 {

namespace {

// Zero marks a byte that names no port.
int port_of(uint8_t byte) { return byte == '1' ? 1 : byte == '2' ? 2 : 0; }

int hex_value(uint8_t byte) {
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'A' && byte <= 'F')
        return byte - 'A' + 10;
    if (byte >= 'a' && byte <= 'f')
        return byte - 'a' + 10;
    return -1;
}

bool is_start(uint8_t byte) { return byte == 'K' || byte == 'P' || byte == 'W'; }

} // namespace

// Port and bit count may keep old values, since each message sets them before they are used.
void Coproc2Parser::reset() {
    state_ = State::idle;
    length_ = 0;
    text_[0] = '\0';
}

void Coproc2Parser::start(uint8_t byte) {
    switch (byte) {
    case 'K':
        state_ = State::key_port;
        return;
    case 'P':
    case 'W':
        length_ = 0;
        text_[0] = '\0';
        state_ = byte == 'P' ? State::badge_port : State::wiegand_port;
        return;
    default:
        state_ = State::idle;
        return;
    }
}

// Text beyond kMaxText characters is dropped, but the message is still delivered with its first
// 127. The last array element is kept for the terminator.
void Coproc2Parser::collect(uint8_t byte) {
    if (length_ < kMaxText) {
        text_[length_++] = static_cast<char>(byte);
        text_[length_] = '\0';
    }
}

void Coproc2Parser::feed(uint8_t byte) {
    switch (state_) {
    case State::idle:
        start(byte);
        return;
    case State::key_port:
    case State::badge_port:
    case State::wiegand_port:
        port_ = port_of(byte);
        if (port_ == 0) {
            start(byte);
            return;
        }
        state_ = state_ == State::key_port     ? State::key_colon
                 : state_ == State::badge_port ? State::badge_colon
                                               : State::wiegand_colon;
        return;
    case State::key_colon:
    case State::badge_colon:
    case State::wiegand_colon:
    case State::wiegand_bits_colon:
        if (byte != ':') {
            start(byte);
            return;
        }
        state_ = state_ == State::key_colon       ? State::key
                 : state_ == State::badge_colon   ? State::badge_text
                 : state_ == State::wiegand_colon ? State::wiegand_bits_high
                                                  : State::wiegand_text;
        return;
    case State::key:
        // A start letter is therefore not accepted as a key.
        if (is_start(byte)) {
            start(byte);
            return;
        }
        state_ = State::idle;
        sink_.key(port_, static_cast<char>(byte));
        return;
    // Two hex digits, high one first: "1A" gives 1 * 16 + 10 = 26 bits.
    case State::wiegand_bits_high:
    case State::wiegand_bits_low: {
        const int digit = hex_value(byte);
        if (digit < 0) {
            start(byte);
            return;
        }
        if (state_ == State::wiegand_bits_high) {
            bits_ = digit;
            state_ = State::wiegand_bits_low;
        } else {
            bits_ = bits_ * 16 + digit;
            state_ = State::wiegand_bits_colon;
        }
        return;
    }
    case State::badge_text:
    case State::wiegand_text:
        // Lets the parser recover when a newline was lost: the unfinished text is discarded and
        // the new message begins. Text can therefore not contain a capital K, P or W.
        if (is_start(byte)) {
            start(byte);
            return;
        }
        // Only the newline ends the text; a carriage return before it would be kept as part of it.
        if (byte != '\n') {
            collect(byte);
            return;
        }
        {
            const bool badge = state_ == State::badge_text;
            state_ = State::idle;
            // The view points into text_, which is cleared right after the call, so a sink must
            // copy what it wants to keep.
            const std::string_view text(text_, static_cast<std::size_t>(length_));
            if (badge)
                sink_.badge(port_, text);
            else
                sink_.wiegand(port_, bits_, text);
        }
        length_ = 0;
        text_[0] = '\0';
        return;
    }
}

} // namespace orvhw002
