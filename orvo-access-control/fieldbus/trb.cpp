#include "trb.h"
#include "trb_l2.h"

#include "hal/hal.h"

#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *kTag = "TRB";
constexpr int kBitrate = 40000;

struct CodeSlot {
    uint32_t node;
    trb_code_handler handler;
    void *context;
};

struct Stack {
    std::mutex lock; // init state
    bool initialised = false;
    bool physical = false;
    int port = 0;

    // One message's frames go out together: frames of two messages from
    // the same address would break each other's toggles.
    std::mutex send_lock;

    std::mutex receive_lock;
    trb::Reassembler reassembler;

    std::mutex handler_lock;
    std::vector<CodeSlot> badge;
    std::vector<CodeSlot> pin;
    trb_rem_handlers rem{};
};

Stack &stack() {
    static Stack s;
    return s;
}

void frame_handler(bool extended, uint32_t identifier, const uint8_t *data, int length, void *) {
    trb_receive_frame(extended, identifier, data, length);
}

bool send_frame(const trb::Frame &frame) {
    Stack &s = stack();
    int port = 0;
    {
        std::lock_guard guard(s.lock);
        if (!s.physical) {
            tul_log_error(kTag, "Cannot send L2 packet because the physical layer is not initialized\n");
            return false;
        }
        port = s.port;
    }
    const uint32_t identifier = (frame.identifier & trb::kDataFrameBit) | (frame.identifier & trb::kAddressMask);
    return hal_can_send_message(port, true, identifier, frame.data, trb::kFrameLength);
}

bool send_message(uint32_t destination, trb::MessageClass message_class, const trb::Bytes &payload) {
    const std::vector<trb::Frame> frames = trb::segment(destination, message_class, payload);
    if (frames.empty()) {
        tul_log_error(kTag, "Message of %zu bytes is too long for the bus\n", payload.size());
        return false;
    }
    std::lock_guard guard(stack().send_lock);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!send_frame(frames[i])) {
            tul_log_error(kTag, "Could not send segment %zu of %zu\n", i + 1, frames.size());
            return false;
        }
    }
    return true;
}

bool add_handler(std::vector<CodeSlot> &table, uint32_t node, trb_code_handler handler, void *context) {
    std::lock_guard guard(stack().handler_lock);
    for (CodeSlot &slot : table) {
        if (slot.node == node && slot.handler == nullptr) {
            slot.handler = handler;
            slot.context = context;
            return true;
        }
    }
    try {
        table.push_back({node, handler, context});
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for code handler (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return false;
    }
    return true;
}

// Only the slot of the caller: another reader on the same address keeps
// its handler.
bool clear_handler(std::vector<CodeSlot> &table, uint32_t node, void *context) {
    std::lock_guard guard(stack().handler_lock);
    for (CodeSlot &slot : table) {
        if (slot.node == node && slot.context == context) {
            slot.handler = nullptr;
            slot.context = nullptr;
        }
    }
    return true;
}

void deliver_code(std::vector<CodeSlot> &table, uint32_t node, const std::string &code) {
    std::lock_guard guard(stack().handler_lock);
    for (const CodeSlot &slot : table)
        if (slot.node == node && slot.handler != nullptr)
            slot.handler(code.c_str(), slot.context);
}

constexpr char kHex[] = "0123456789ABCDEF";

void ca_receive(uint32_t node, const uint8_t *p, std::size_t n) {
    if (n < 6) {
        tul_log_warning(kTag, "CA message of %zu bytes is too short\n", n);
        return;
    }
    const uint16_t id = trb::le16(p);
    if (id >= 10) {
        tul_log_warning(kTag, "CA message id %04X is not supported\n", id);
        return;
    }
    const uint32_t data_length = trb::le32(p + 2);
    if (id == 1) {
        if (data_length != 16 || n < 22) {
            tul_log_error(kTag, "CA send data message length too small length %u \n", data_length);
            return;
        }
        unsigned type = trb::le16(p + 10);
        const std::size_t length = std::min<std::size_t>(trb::le16(p + 12), 8);
        const uint8_t *code = p + 14;
        if (type == 1)
            return;
        if (type >= 3) {
            tul_log_warning(kTag, "CA send data code type %04X is not supported\n", type);
            type = 0;
        }
        std::string text;
        Stack &s = stack();
        if (type == 2) {
            for (std::size_t i = 0; i < length; ++i) {
                text += kHex[code[i] >> 4];
                text += kHex[code[i] & 0x0F];
            }
            deliver_code(s.badge, node, text);
        } else {
            for (std::size_t i = 0; i < length; ++i)
                text += kHex[code[i] & 0x0F];
            deliver_code(s.pin, node, text);
        }
        return;
    }
    if (id == 5 && n >= 10) {
        const uint32_t type = trb::be32(p + 6);
        if (type >= 3)
            tul_log_warning(kTag, "CA answer data code type %04X is not supported\n", type);
    }
}

trb_rem_handlers rem_handlers() {
    std::lock_guard guard(stack().handler_lock);
    return stack().rem;
}

void rem_receive(uint32_t node, const uint8_t *p, std::size_t n) {
    if (n < 4) {
        tul_log_warning(kTag, "REM message of %zu bytes is too short\n", n);
        return;
    }
    const uint16_t id = trb::le16(p);
    const uint8_t *d = p + 4;
    const std::size_t len = n - 4;
    const trb_rem_handlers h = rem_handlers();
    auto too_short = [&](std::size_t need) {
        if (len >= need)
            return false;
        tul_log_warning(kTag, "REM message %04X from %06X has %zu data bytes, %zu needed\n", id, node, len, need);
        return true;
    };
    switch (id) {
    case 1: {
        if (too_short(4))
            return;
        int cmd = d[1];
        if (cmd < 1 || cmd > 5) {
            tul_log_info(kTag, "REM relay command %04X is not supported\n", static_cast<unsigned>(cmd));
            cmd = 0;
        }
        tul_log_debug(kTag, "Rem set relay, relay %d is set with cmd %d and time %d\n", d[0], cmd, trb::be16(d + 2));
        return;
    }
    case 2:
        if (too_short(1))
            return;
        tul_log_debug(kTag, "Rem get relay, relay %d get message\n", d[0]);
        return;
    case 3: {
        if (too_short(6))
            return;
        int state = d[1];
        if (state < 1 || state > 5) {
            tul_log_info(kTag, "REM relay state %04X is not supported\n", static_cast<unsigned>(state));
            state = 0;
        }
        if (h.relay_state)
            h.relay_state(node, d[0], state == 1 || state == 3, trb::be32(d + 2));
        return;
    }
    case 5:
        if (too_short(2))
            return;
        if (h.input_state)
            h.input_state(node, d[0], d[1] == 1);
        return;
    case 8: {
        if (too_short(5))
            return;
        const int reader = d[0], kind = d[1], type = d[2];
        const std::size_t count = std::min<std::size_t>(trb::le16(d + 3), len - 5);
        const uint8_t *code = d + 5;
        if (kind == 1 && type == 1) {
            if (h.badge_code)
                h.badge_code(node, reader, code, count);
        } else if (kind == 1 && type == 2) {
            tul_log_error(kTag, "Received pin code from M40\n");
        } else if (kind == 2 && type == 2) {
            if (h.pin_code)
                h.pin_code(node, reader, code, count);
        } else if (kind == 2 && type == 1) {
            tul_log_error(kTag, "Received badge code from M50\n");
        }
        return;
    }
    case 9:
        if (n != 7)
            return;
        if (h.heartbeat)
            h.heartbeat(node, d[0], (d[1] & 1) != 0, (d[1] & 2) != 0, (d[2] & 1) != 0, (d[2] & 2) != 0);
        return;
    case 0xF0:
        return;
    default:
        tul_log_info(kTag, "REM message id %04X is not supported\n", id);
        return;
    }
}

} // namespace

bool trb_init(int connection_type, int can_port) {
    Stack &s = stack();
    std::lock_guard guard(s.lock);
    if (s.initialised)
        return true;
    if (connection_type != 0) {
        tul_log_error(kTag, "Connection type %d is not supported\n", connection_type);
        return false;
    }
    s.port = can_port;
    s.physical = hal_can_init(can_port, kBitrate, frame_handler, nullptr);
    if (!s.physical)
        tul_log_error(kTag, "Could not initialize the CAN-bus\n");
    s.initialised = true;
    return true;
}

bool trb_deinit() {
    Stack &s = stack();
    std::lock_guard guard(s.lock);
    const bool ok = hal_can_deinit(s.port);
    if (!ok)
        tul_log_error(kTag, "Could not de-initialize the CAN-bus\n");
    s.physical = false;
    s.initialised = false;
    return ok;
}

bool trb_physical_ready() {
    std::lock_guard guard(stack().lock);
    return stack().physical;
}

bool trb_register_badge_handler(uint32_t node, trb_code_handler handler, void *context) {
    return add_handler(stack().badge, node & trb::kAddressMask, handler, context);
}
bool trb_deregister_badge_handler(uint32_t node, void *context) {
    return clear_handler(stack().badge, node & trb::kAddressMask, context);
}
bool trb_register_pin_handler(uint32_t node, trb_code_handler handler, void *context) {
    return add_handler(stack().pin, node & trb::kAddressMask, handler, context);
}
bool trb_deregister_pin_handler(uint32_t node, void *context) {
    return clear_handler(stack().pin, node & trb::kAddressMask, context);
}

void trb_set_rem_handlers(const trb_rem_handlers &handlers) {
    std::lock_guard guard(stack().handler_lock);
    stack().rem = handlers;
}

bool trb_send_ca_access_status(uint32_t node, bool granted) {
    trb::Bytes payload(2 + 4 + 12, 0);
    payload[0] = 5;
    payload[2] = 12;
    payload[6] = granted ? 0 : 1;
    if (!send_message(node, trb::kClassCa, payload)) {
        tul_log_error(kTag, "Could not send the acces control status\n");
        return false;
    }
    return true;
}

bool trb_send_rem(uint32_t destination, uint16_t message_id, const uint8_t *data, std::size_t length) {
    if (length > 0xFFFF - 4) {
        tul_log_error(kTag, "REM message of %zu bytes is too long\n", length);
        return false;
    }
    trb::Bytes payload;
    payload.reserve(4 + length);
    payload.push_back(static_cast<uint8_t>(message_id >> 8));
    payload.push_back(static_cast<uint8_t>(message_id));
    payload.push_back(static_cast<uint8_t>(length >> 8));
    payload.push_back(static_cast<uint8_t>(length));
    if (length > 0)
        payload.insert(payload.end(), data, data + length);
    return send_message(destination, trb::kClassRem, payload);
}

namespace {

bool send_link(uint8_t command, const uint8_t *args, std::size_t count) {
    const trb::Frame frame = trb::link_command(command, args, count);
    std::lock_guard guard(stack().send_lock);
    return send_frame(frame);
}

void put_serial(uint8_t *p, uint32_t serial) {
    p[0] = static_cast<uint8_t>(serial);
    p[1] = static_cast<uint8_t>(serial >> 8);
    p[2] = static_cast<uint8_t>(serial >> 16);
}

bool send_serial_address(uint8_t command, uint32_t serial, uint32_t address) {
    uint8_t args[7] = {};
    put_serial(args, serial);
    for (int i = 0; i < 4; ++i)
        args[3 + i] = static_cast<uint8_t>(address >> (8 * i));
    return send_link(command, args, sizeof args);
}

} // namespace

bool trb_send_link_command(trb_link_command command) { return send_link(command, nullptr, 0); }

bool trb_send_arp_reply(uint32_t serial, uint8_t video_sources, uint8_t device_type) {
    uint8_t args[5] = {};
    put_serial(args, serial);
    args[3] = video_sources;
    args[4] = device_type;
    return send_link(TRB_LINK_ADDRESS, args, sizeof args);
}

bool trb_send_assign_l3_address(uint32_t serial, uint32_t l3_address) {
    return send_serial_address(TRB_LINK_ADDRESS, serial, l3_address);
}

bool trb_send_reply_l3_address(uint32_t serial, uint32_t l3_address) {
    return send_serial_address(TRB_LINK_ADDRESS_REPLY, serial, l3_address);
}

bool trb_send_query_l3_address(uint32_t serial) {
    uint8_t args[3] = {};
    put_serial(args, serial);
    return send_link(TRB_LINK_ADDRESS_QUERY, args, sizeof args);
}

void trb_receive_frame(bool extended, uint32_t identifier, const uint8_t *data, int length) {
    if (!extended) {
        tul_log_debug(kTag, "Dropping CAN packet as it's not using an extended CAN-id\n");
        return;
    }
    const unsigned version = (identifier >> 24) & 0x0F;
    if (version != 0) {
        tul_log_debug(kTag, "Dropping unsupported L2 protocol version %u\n", version);
        return;
    }
    const uint32_t node = identifier & trb::kAddressMask;
    if ((identifier & trb::kDataFrameBit) == 0) {
        tul_log_info(kTag, "Received L2 MAC packet from %06X\n", node);
        return;
    }
    if (data == nullptr || length != trb::kFrameLength) {
        tul_log_warning(kTag, "Dropping L2 packet of %d bytes from %06X\n", length, node);
        return;
    }
    const trb::HeaderResult parsed = trb::parse_header(data);
    switch (parsed.error) {
    case trb::HeaderError::extension_type:
        tul_log_warning(kTag, "Dropping packet with invalid header extension type %u\n", parsed.value);
        return;
    case trb::HeaderError::rat:
        tul_log_warning(kTag, "Dropping packet with invalid RAT %u\n", parsed.value);
        return;
    case trb::HeaderError::too_short:
        tul_log_warning(kTag, "Dropping L2 packet from %06X: its headers and fill exceed the frame\n", node);
        return;
    case trb::HeaderError::none:
        break;
    }
    trb::Bytes message;
    Stack &s = stack();
    trb::Reassembly result;
    {
        std::lock_guard guard(s.receive_lock);
        result = s.reassembler.add(node, parsed.header, data, message);
    }
    switch (result) {
    case trb::Reassembly::partial:
    case trb::Reassembly::orphan:
        return;
    case trb::Reassembly::toggle_error:
        tul_log_warning(kTag, "Toggle bit error, missed L2 packet\n");
        return;
    case trb::Reassembly::too_long:
        tul_log_warning(kTag, "Dropping L2 message from %06X longer than %zu bytes\n", node, trb::kMaxMessage);
        return;
    case trb::Reassembly::too_many:
        tul_log_warning(kTag, "Could not get buffer for L2 DLL packet\n");
        return;
    case trb::Reassembly::too_short:
        tul_log_warning(kTag, "Layer 3 message cannot be smaller than 12 bytes, dropping packet\n");
        return;
    case trb::Reassembly::complete:
        break;
    }
    const std::optional<trb::L3> l3 = trb::parse_l3(message);
    if (!l3)
        return;
    if (l3->message_class == trb::kClassCa)
        ca_receive(node, l3->payload, l3->length);
    else if (l3->message_class == trb::kClassRem)
        rem_receive(node, l3->payload, l3->length);
}

void trb_reset() {
    Stack &s = stack();
    {
        std::lock_guard guard(s.lock);
        s.initialised = false;
        s.physical = false;
    }
    {
        std::lock_guard guard(s.receive_lock);
        s.reassembler = trb::Reassembler();
    }
    std::lock_guard guard(s.handler_lock);
    s.badge.clear();
    s.pin.clear();
    s.rem = {};
}
