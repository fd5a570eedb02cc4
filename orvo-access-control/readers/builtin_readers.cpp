// The badge reader, keypad and Wiegand reader on the board's own reader
// ports.
#include "port_codes.h"
#include "reader_drivers.h"

#include "fieldbus/rem.h"
#include "hal/hal.h"

#include <libtul/log.h>

namespace {

constexpr int kFirstRemotePort = kRemFirstPort;
constexpr int kConnectionWiegand = 2;
constexpr int kConnectionBadgePort = 5;
constexpr int kConnectionKeypadPort = 7;

struct PortDriver {
    const char *tag;
    int connection;
    const char *wrong_connection;
    int board_type;
    const char *init_failed;
    const char *deinit_failed; // null: a warning of its own
    hal_code_handler handler;
    hal_code_handler rem_handler; // context: the running record
};

// Several reader types share one kind of board port. Board types other than proximity and keypad
// are taken as Wiegand.
bool is_kind(const ReaderRecord &reader, int board_type) {
    switch (board_type) {
    case HAL_READER_PROXIMITY:
        return reader.type == 4 || reader.type == 9 || reader.type == 14;
    case HAL_READER_KEYPAD:
        return reader.type == 5 || reader.type == 6 || reader.type == 7;
    default:
        return reader.type == 8 || reader.type == 15;
    }
}

// The board hands the port back; the running reader on it is looked up
// each time, so a stopped or restarted reader is never reached through a
// stale pointer.
std::shared_ptr<ReaderDriverRecord> reader_on_port(int board_type, int port) {
    // The kind is compared as well as the port, as readers of different kinds may have the same
    // port number. The shared pointer keeps the record alive while a code is delivered.
    return readers_find_record_if(
        [&](const ReaderRecord &r) { return r.port == port && r.port < kFirstRemotePort && is_kind(r, board_type); });
}

// Called by the board with a port number. A code is dropped when no matching reader runs, when it
// is null, or when the decoder yields no text. The decoder gets the reader type because three
// proximity types share this handler.
void m40_code(int port, int, const hal_reader_code *code, void *) {
    auto record = reader_on_port(HAL_READER_PROXIMITY, port);
    if (!record || code == nullptr)
        return;
    if (auto text = readers_m40_code(record->reader.type, *code))
        readers_deliver_code(record->reader, "READER_M40", true, 1, *text);
}

void m50_code(int port, int, const hal_reader_code *code, void *) {
    auto record = reader_on_port(HAL_READER_KEYPAD, port);
    if (!record || code == nullptr)
        return;
    if (auto text = readers_m50_code(*code))
        readers_deliver_code(record->reader, "READER_M50", true, 2, *text);
}

void wiegand_code(int port, int bits, const hal_reader_code *code, void *) {
    auto record = reader_on_port(HAL_READER_WIEGAND, port);
    if (!record || code == nullptr)
        return;
    if (auto text = readers_wiegand_code(bits, *code))
        readers_deliver_code(record->reader, "READER_WIEGAND", false, 1, *text);
}

// Readers on REM ports: the table hands back the record it was given, and
// calls it only while the reader is registered.
const ReaderRecord *rem_reader(const hal_reader_code *code, void *context) {
    if (code == nullptr || context == nullptr)
        return nullptr;
    return &static_cast<ReaderDriverRecord *>(context)->reader;
}

void m40_rem_code(int, int, const hal_reader_code *code, void *context) {
    if (const ReaderRecord *reader = rem_reader(code, context))
        if (auto text = readers_m40_code(reader->type, *code))
            readers_deliver_code(*reader, "READER_M40", true, 1, *text);
}

void m50_rem_code(int, int, const hal_reader_code *code, void *context) {
    if (const ReaderRecord *reader = rem_reader(code, context))
        if (auto text = readers_m50_code(*code))
            readers_deliver_code(*reader, "READER_M50", true, 2, *text);
}

void wiegand_rem_code(int, int, const hal_reader_code *code, void *context) {
    if (const ReaderRecord *reader = rem_reader(code, context))
        if (auto text = readers_wiegand_code(0, *code))
            readers_deliver_code(*reader, "READER_WIEGAND", false, 1, *text);
}

const PortDriver kM40{"READER_M40",
                      kConnectionBadgePort,
                      "Only ORVO badge connection is possible for the M40 reader\n",
                      HAL_READER_PROXIMITY,
                      "Could not initialize the internal access reader\n",
                      "Could not de-initialize the internal access reader\n",
                      m40_code,
                      m40_rem_code};
const PortDriver kM50{"READER_M50",
                      kConnectionKeypadPort,
                      "Only ORVO keypad connection is possible for the M50 reader\n",
                      HAL_READER_KEYPAD,
                      "Could not initialize the internal keypad reader\n",
                      nullptr,
                      m50_code,
                      m50_rem_code};
const PortDriver kWiegand{"READER_WIEGAND",
                          kConnectionWiegand,
                          "Only Wiegand is possible for the Wiegand reader\n",
                          HAL_READER_WIEGAND,
                          "Could not initialize the internal access reader\n",
                          "Could not de-initialize the internal access reader\n",
                          wiegand_code,
                          wiegand_rem_code};

bool checked(const PortDriver &d, const ReaderRecord &reader) {
    if (reader.connection != d.connection) {
        tul_log_error(d.tag, "%s", d.wrong_connection);
        return false;
    }
    return true;
}

bool port_init(const PortDriver &d, ReaderDriverRecord &record) {
    if (!checked(d, record.reader))
        return false;
    uint32_t serial = 0;
    int number = 0;
    if (rem_split_port(record.reader.port, &serial, &number)) {
        if (!rem_register_reader_handler(d.board_type, serial, number, d.rem_handler, &record)) {
            tul_log_error(d.tag, "%s", d.init_failed);
            return false;
        }
        return true;
    }
    if (!hal_access_reader_init(d.board_type, record.reader.port, d.handler, nullptr)) {
        tul_log_error(d.tag, "%s", d.init_failed);
        return false;
    }
    return true;
}

bool port_deinit(const PortDriver &d, ReaderDriverRecord &record) {
    if (!checked(d, record.reader))
        return false;
    uint32_t serial = 0;
    int number = 0;
    if (rem_split_port(record.reader.port, &serial, &number)) {
        rem_clear_reader_handler(d.board_type, serial, number);
        return true;
    }
    if (!hal_access_reader_deinit(d.board_type, record.reader.port)) {
        if (d.deinit_failed != nullptr)
            tul_log_error(d.tag, "%s", d.deinit_failed);
        else
            tul_log_warning(d.tag, "Could not de-initialize the internal keypad reader\n");
        return false;
    }
    return true;
}

bool port_signal(const PortDriver &d, ReaderDriverRecord &record, bool granted) {
    uint32_t serial = 0;
    int number = 0;
    if (rem_split_port(record.reader.port, &serial, &number))
        return rem_reader_feedback(d.board_type, serial, number, granted);
    return hal_access_reader_signal_access(d.board_type, record.reader.port, granted);
}

// Reports success without doing anything, so a feedback request to these readers does not count as
// failed.
bool ignored_feedback(ReaderDriverRecord &, int, int, int) { return true; }

// A driver entry is a plain function pointer, so its lambda cannot capture the PortDriver. Taking
// it as a template argument gives one table per reader with the data built in.
template <const PortDriver &D> constexpr ReaderDriver port_driver{
    [](ReaderDriverRecord &r, int) { return port_init(D, r); },
    [](ReaderDriverRecord &r, int) { return port_deinit(D, r); },
    ignored_feedback,
    ignored_feedback,
    [](ReaderDriverRecord &r) { return port_signal(D, r, true); },
    [](ReaderDriverRecord &r) { return port_signal(D, r, false); },
    nullptr,
};

} // namespace

// The tables are static, so the references stay valid for the whole run.
const ReaderDriver &readers_m40_driver() { return port_driver<kM40>; }
const ReaderDriver &readers_m50_driver() { return port_driver<kM50>; }
const ReaderDriver &readers_wiegand_driver() { return port_driver<kWiegand>; }
