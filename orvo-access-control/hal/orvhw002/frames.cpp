// The messages the main processor sends to the two coprocessors.
#include "frames.h"

namespace orvhw002 {

namespace {

constexpr uint8_t kSync0 = 0xFF;
constexpr uint8_t kSync1 = 0x00;

} // namespace

// The duration goes out high byte first: output_command(3, false, 1000) ends in 03 00 03 E8, since
// 1000 is 0x03E8.
Bytes output_command(int output, bool level, uint16_t duration_ms) {
    return {kSync0,
            kSync1,
            0x09,
            0x05,
            0x02,
            static_cast<uint8_t>(output),
            static_cast<uint8_t>(level ? 1 : 0),
            static_cast<uint8_t>(duration_ms >> 8),
            static_cast<uint8_t>(duration_ms & 0xFF)};
}

Bytes led_command(int led, bool on) {
    return {kSync0, kSync1, 0x0A, 0x02, static_cast<uint8_t>(led), static_cast<uint8_t>(on ? 1 : 0)};
}

// An extended identifier takes four bytes and keeps 29 bits, a standard one takes two and keeps
// 11; higher bits are dropped. Standard 0x123 with two data bytes gives FF 00 00 01 23 02, then
// the data. The longest frame, extended with 8 data bytes, has 16 bytes and fits the link's
// 32-byte message.
Bytes can_frame(bool extended, uint32_t identifier, const uint8_t *data, int length) {
    Bytes frame{kSync0, kSync1};
    if (extended) {
        frame.insert(frame.end(), {0x02, static_cast<uint8_t>((identifier >> 24) & 0x1F),
                                   static_cast<uint8_t>(identifier >> 16), static_cast<uint8_t>(identifier >> 8),
                                   static_cast<uint8_t>(identifier)});
    } else {
        frame.insert(frame.end(),
                     {0x00, static_cast<uint8_t>((identifier >> 8) & 0x07), static_cast<uint8_t>(identifier)});
    }
    frame.push_back(static_cast<uint8_t>(length));
    frame.insert(frame.end(), data, data + length);
    return frame;
}

// Any type but 1, 2 or 3 gives S and any port but 1 gives 2. Type 2 on port 1, denied, becomes
// "P1:AD" and a newline.
std::string signal_access_text(int type, int port, bool granted) {
    const char letter = type == 1 ? 'K' : type == 2 ? 'P' : type == 3 ? 'W' : 'S';
    std::string text;
    text += letter;
    text += port == 1 ? '1' : '2';
    text += ':';
    text += 'A';
    text += granted ? 'A' : 'D';
    text += '\n';
    return text;
}

} // namespace orvhw002
