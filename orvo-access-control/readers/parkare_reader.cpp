// The barcode scanner on a board serial port. Codes go out as barcode
// events (mostly parking tickets); an arm input enables scanning.
#include "barcode_protocol.h"
#include "reader_drivers.h"

#include "hal/hal.h"

#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr const char *kTag = "READER_PARKARE_BARCODE";
constexpr int kConnectionSerial = 1;

struct ParkareData {
    explicit ParkareData(const ReaderRecord &r) : reader(r) {}
    const ReaderRecord reader;
    ParkareParser parser; // only the serial receiver
};

bool send_command(const ReaderRecord &reader, const std::string &command, const std::string &sub,
                  const std::string &data) {
    const std::string frame = parkare_command(command, sub, data);
    return hal_serial_send_message(reader.port, reinterpret_cast<const uint8_t *>(frame.data()),
                                   static_cast<int>(frame.size()));
}

bool on_serial(const ReaderRecord &reader) {
    if (reader.connection != kConnectionSerial) {
        tul_log_error(kTag, "The Parkare barcode scanner must be connected through the serial port\n");
        return false;
    }
    return true;
}

void on_byte(uint8_t byte, void *context) {
    auto &d = *static_cast<ParkareData *>(context);
    auto code = d.parser.feed(byte);
    if (!code)
        return;
    if (d.reader.disarm_after_scan)
        send_command(d.reader, "SCN", "LED", "0");
    readers_deliver_barcode(d.reader, kTag, code->symbology ? 1 : 0, code->text);
}

bool parkare_init(ReaderDriverRecord &record, int) {
    const ReaderRecord &reader = record.reader;
    if (!on_serial(reader))
        return false;
    std::shared_ptr<ParkareData> data;
    try {
        data = std::make_shared<ParkareData>(reader);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for reader data (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return false;
    }
    if (!hal_serial_init(reader.port, reader.baudrate, 0, 0, on_byte, data.get())) {
        tul_log_error(kTag, "Could not initialize serial port\n");
        return false;
    }
    {
        std::lock_guard lock(record.data_lock);
        record.driver_data = data;
    }
    send_command(reader, "PAP", "SPN", "");
    return true;
}

bool parkare_deinit(ReaderDriverRecord &record, int) {
    if (!on_serial(record.reader))
        return false;
    // The receiver is gone once the port is closed; the data goes after.
    std::shared_ptr<ParkareData> data = readers_take_driver_data<ParkareData>(record);
    if (!data)
        return true;
    if (!hal_serial_deinit(record.reader.port)) {
        tul_log_error(kTag, "Could not de-initialize serial port\n");
        return false;
    }
    return true;
}

bool parkare_set_armed(ReaderDriverRecord &record, bool armed) {
    if (!readers_driver_data<ParkareData>(record))
        return false;
    tul_log_debug(kTag, "Setting armed state of reader '%s' to %s\n", record.reader.name.c_str(),
                  armed ? "ENABLED" : "DISABLED");
    return send_command(record.reader, "SCN", "LED", armed ? "1" : "0");
}

bool ignored(ReaderDriverRecord &, int, int, int) { return true; }

constexpr ReaderDriver kParkare{
    parkare_init, parkare_deinit, ignored, ignored, nullptr, nullptr, parkare_set_armed,
};

} // namespace

const ReaderDriver &readers_parkare_driver() { return kParkare; }
