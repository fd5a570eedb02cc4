// The keypad and badge readers on the field bus, each at a 24-bit bus
// address written as six hexadecimal characters.
#include "reader_drivers.h"

#include "fieldbus/trb.h"

#include <libtul/log.h>

#include <cstdlib>

namespace {

constexpr int kConnectionCan = 6;

struct BusDriver {
    const char *tag;
    int code_type;
    bool badge;
};

const BusDriver kKeypad{"READER_TRB_MITM_NA", 2, false};
const BusDriver kBadge{"READER_TRB_MITM_RFID", 1, true};

uint32_t bus_address(const BusDriver &d, const ReaderRecord &reader) {
    const std::string &text = reader.address;
    if (text.size() != 6) {
        tul_log_error(d.tag, "The reader address must be exactly 6 hexadecimal characters long\n");
        return 0;
    }
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') {
        tul_log_error(d.tag, "The reader address must be exactly 6 hexadecimal characters long\n");
        return 0;
    }
    return static_cast<uint32_t>(value) & 0xFFFFFFu;
}

bool on_can(const BusDriver &d, const ReaderRecord &reader) {
    if (reader.connection != kConnectionCan) {
        tul_log_error(d.tag, "The reader must be connected to the CAN bus\n");
        return false;
    }
    return true;
}

// The stack calls the handlers only while they are registered, so the
// record given as context is alive.
template <const BusDriver &D> void code_handler(const char *code, void *context) {
    const ReaderRecord &reader = static_cast<ReaderDriverRecord *>(context)->reader;
    readers_deliver_code(reader, D.tag, true, D.code_type, code);
}

template <const BusDriver &D> bool bus_init(ReaderDriverRecord &record, int) {
    if (!on_can(D, record.reader))
        return false;
    const uint32_t address = bus_address(D, record.reader);
    if (!trb_init(0, record.reader.port)) {
        tul_log_error(D.tag, "Could not initialize the TRB protocol stack on CAN-bus port %d\n", record.reader.port);
        return false;
    }
    if (!trb_send_assign_l3_address(address, address)) {
        tul_log_error(D.tag, "Could not set up the L3 reader address\n");
        return false;
    }
    return D.badge ? trb_register_badge_handler(address, code_handler<D>, &record)
                   : trb_register_pin_handler(address, code_handler<D>, &record);
}

template <const BusDriver &D> bool bus_deinit(ReaderDriverRecord &record, int) {
    if (!on_can(D, record.reader))
        return false;
    const uint32_t address = bus_address(D, record.reader);
    const bool ok = D.badge ? trb_deregister_badge_handler(address, &record)
                            : trb_deregister_pin_handler(address, &record);
    if (!ok)
        tul_log_error(D.tag, D.badge ? "Could not deregister for TRB badge code events\n"
                                     : "Could not deregister for TRB pin code events\n");
    return ok;
}

template <const BusDriver &D> bool bus_signal(ReaderDriverRecord &record, bool granted) {
    return trb_send_ca_access_status(bus_address(D, record.reader), granted);
}

template <const BusDriver &D> bool bus_led(ReaderDriverRecord &record, int function, int, int) {
    if (function == 3)
        trb_send_ca_access_status(bus_address(D, record.reader), false);
    else if (D.badge)
        trb_send_ca_access_status(bus_address(D, record.reader), true);
    return true;
}

template <const BusDriver &D> bool bus_buzzer(ReaderDriverRecord &record, int function, int, int) {
    if (function == 1)
        trb_send_ca_access_status(bus_address(D, record.reader), false);
    return true;
}

template <const BusDriver &D> constexpr ReaderDriver bus_driver{
    bus_init<D>,
    bus_deinit<D>,
    bus_led<D>,
    bus_buzzer<D>,
    [](ReaderDriverRecord &r) { return bus_signal<D>(r, true); },
    [](ReaderDriverRecord &r) { return bus_signal<D>(r, false); },
    nullptr,
};

} // namespace

const ReaderDriver &readers_trb_keypad_driver() { return bus_driver<kKeypad>; }
const ReaderDriver &readers_trb_badge_driver() { return bus_driver<kBadge>; }
