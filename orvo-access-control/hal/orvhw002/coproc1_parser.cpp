/*
 * Decodes the first coprocessor's byte stream with a state machine that keeps its place between
 * calls, so a message may arrive in any number of pieces. FF 00 opens a message and the next byte
 * gives its type, which selects the states that follow. A complete message goes to the sink on the
 * thread that feeds the bytes; an unusable one sends the parser back to looking for FF.
 */
#include "coproc1_parser.h"

#include <libtul/log.h>

namespace orvhw002 {

namespace {

constexpr const char *kTag = "HAL_ORVHW002";
constexpr int kMaxCanLength = 8;

} // namespace

void Coproc1Parser::feed(uint8_t byte) {
    switch (state_) {
    case State::sync0:
        if (byte == 0xFF)
            state_ = State::sync1;
        return;
    case State::sync1:
        state_ = byte == 0x00 ? State::type : State::sync0;
        return;
    case State::type:
        switch (byte) {
        case 0x00:
        case 0x02:
            extended_ = byte == 0x02;
            // The identifier comes high byte first, in two or four bytes: FF 00 00 01 23 02 AA BB
            // is a standard frame with identifier 0x123 and the data AA BB.
            identifier_bytes_ = extended_ ? 4 : 2;
            identifier_ = 0;
            state_ = State::identifier;
            return;
        case 0x01:
            tul_log_warning(kTag, "11-bit standard remote CAN frames not yet supported\n");
            break;
        case 0x03:
            tul_log_warning(kTag, "29-bit extended remote CAN frames not yet supported\n");
            break;
        case 0x10:
            state_ = State::status;
            return;
        case 0x11:
            state_ = State::input_number;
            return;
        default:
            break;
        }
        state_ = State::sync0;
        return;
    case State::identifier:
        identifier_ = (identifier_ << 8) | byte;
        if (--identifier_bytes_ == 0)
            state_ = State::length;
        return;
    case State::length:
        if (byte == 0) {
            tul_log_warning(kTag, "RX empty CAN frame\n");
            state_ = State::sync0;
            return;
        }
        // Keeps the data state within the eight bytes of data_.
        if (byte > kMaxCanLength) {
            state_ = State::sync0;
            return;
        }
        length_ = byte;
        received_ = 0;
        state_ = State::data;
        return;
    case State::data:
        data_[received_++] = byte;
        if (received_ == length_) {
            // The state is reset before the sink runs, so the parser is ready for the next message
            // whatever the sink does.
            state_ = State::sync0;
            sink_.can_frame(extended_, identifier_, data_, length_);
        }
        return;
    case State::status:
        state_ = State::sync0;
        sink_.input_status(byte);
        return;
    case State::input_number:
        // The sink uses this number as an array index, so others are dropped here.
        if (byte < 1 || byte > 6) {
            state_ = State::sync0;
            return;
        }
        input_ = byte;
        state_ = State::input_state;
        return;
    case State::input_state:
        state_ = State::sync0;
        sink_.input_change(input_, byte == 0xFF);
        return;
    }
}

} // namespace orvhw002
