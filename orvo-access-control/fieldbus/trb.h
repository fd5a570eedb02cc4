#pragma once

// The field bus protocol stack: one per process, bound to one CAN port of
// the board. Sends access statuses to bus readers, messages to remote I/O
// modules and link commands; hands the codes of bus readers to the handlers
// registered for their address and the reports of remote I/O modules to
// the five handlers of that subsystem.
#include <cstddef>
#include <cstdint>

// Only connection type 0 (CAN). Later calls succeed at once.
bool trb_init(int connection_type, int can_port);
bool trb_deinit();
// Whether init opened the CAN port.
bool trb_physical_ready();

// Bus reader codes: the text (decimal digits for pins, upper-case
// hexadecimal for badges) to every handler of the sender's address. The
// handlers run on the CAN thread, under the table's lock: once deregister
// returns, no call with that context is under way.
using trb_code_handler = void (*)(const char *code, void *context);
bool trb_register_badge_handler(uint32_t node, trb_code_handler handler, void *context);
bool trb_deregister_badge_handler(uint32_t node, void *context);
bool trb_register_pin_handler(uint32_t node, trb_code_handler handler, void *context);
bool trb_deregister_pin_handler(uint32_t node, void *context);

// The reports of remote I/O modules.
struct trb_rem_handlers {
    void (*heartbeat)(uint32_t node, int value, bool in1, bool in2, bool out1, bool out2);
    void (*relay_state)(uint32_t node, int relay, bool active, uint32_t time);
    void (*input_state)(uint32_t node, int input, bool active);
    void (*pin_code)(uint32_t node, int reader, const uint8_t *digits, std::size_t count);
    void (*badge_code)(uint32_t node, int reader, const uint8_t *nibbles, std::size_t count);
};
void trb_set_rem_handlers(const trb_rem_handlers &handlers);

// CA message 5 with 12 data bytes, the first 0 granted or 1 denied.
bool trb_send_ca_access_status(uint32_t node, bool granted);
// A message to a remote I/O module: id and length big-endian, then data.
bool trb_send_rem(uint32_t destination, uint16_t message_id, const uint8_t *data, std::size_t length);

// Link commands.
enum trb_link_command : uint8_t {
    TRB_LINK_PROGRAMMING_START = 1,
    TRB_LINK_PROGRAMMING_STOP = 2,
    TRB_LINK_DEVICE_PROGRAMMING_START = 3,
    TRB_LINK_DEVICE_PROGRAMMING_STOP = 4,
    TRB_LINK_DISCOVERY = 5,
    TRB_LINK_ADDRESS = 7,
    TRB_LINK_ADDRESS_REPLY = 8,
    TRB_LINK_ADDRESS_QUERY = 0x10,
};
bool trb_send_link_command(trb_link_command command);
bool trb_send_arp_reply(uint32_t serial, uint8_t video_sources, uint8_t device_type);
bool trb_send_assign_l3_address(uint32_t serial, uint32_t l3_address);
bool trb_send_reply_l3_address(uint32_t serial, uint32_t l3_address);
bool trb_send_query_l3_address(uint32_t serial);

// The frame handler the CAN port calls (also fed by tests and the fuzzer).
void trb_receive_frame(bool extended, uint32_t identifier, const uint8_t *data, int length);
// Tests: forgets handlers, reassembly and the port.
void trb_reset();
