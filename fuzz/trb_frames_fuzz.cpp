// Frames from the field bus: each record of the input is one CAN frame
// (a flag byte, a 24-bit node, a length byte, up to 8 data bytes) fed to
// the stack, with every handler checking what it is given.
#include "fieldbus/trb.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

void code(const char *text, void *) {
    // A bus reader code holds at most 8 bytes: 16 characters.
    if (text == nullptr || strnlen(text, 64) > 16)
        __builtin_trap();
}

void heartbeat(uint32_t node, int value, bool, bool, bool, bool) {
    if (node > 0xFFFFFF || value < 0 || value > 255)
        __builtin_trap();
}
void relay(uint32_t node, int r, bool, uint32_t) {
    if (node > 0xFFFFFF || r < 0 || r > 255)
        __builtin_trap();
}
void input(uint32_t node, int i, bool) {
    if (node > 0xFFFFFF || i < 0 || i > 255)
        __builtin_trap();
}
void values(uint32_t, int, const uint8_t *v, std::size_t count) {
    // Touch every value handed over: a count past the message shows here.
    volatile uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum = static_cast<uint8_t>(sum + v[i]);
    (void)sum;
}

bool set_up() {
    for (uint32_t node : {0u, 1u, 0x0A0B0Cu}) {
        trb_register_badge_handler(node, code, nullptr);
        trb_register_pin_handler(node, code, nullptr);
    }
    trb_set_rem_handlers({heartbeat, relay, input, values, values});
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    while (size >= 5) {
        const uint8_t flags = data[0];
        // Few nodes, so that messages of one sender get reassembled.
        const uint32_t node = static_cast<uint32_t>(data[1] & 0x03) |
                              ((flags & 0x40) ? 0x0A0B0Cu : 0u);
        const int length = data[4] > 8 ? 8 : data[4];
        data += 5;
        size -= 5;
        if (size < static_cast<size_t>(length))
            break;
        uint8_t frame[8] = {};
        std::memcpy(frame, data, static_cast<size_t>(length));
        const uint32_t identifier = ((flags & 0x01) ? 0x10000000u : 0u) | ((flags & 0x02) ? 0x01000000u : 0u) | node;
        trb_receive_frame((flags & 0x80) == 0, identifier, frame, (flags & 0x04) ? length : 8);
        data += length;
        size -= static_cast<size_t>(length);
    }
    return 0;
}
