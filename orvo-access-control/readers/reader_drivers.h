#pragma once

// What a reader driver offers the framework: a table of nullable operations
// in a fixed slot order, and the record the framework keeps per running
// reader. Records are shared-owned, so an operation that found one keeps it
// alive even while another thread stops or restarts the reader.
#include "db/records.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct ReaderDriverRecord {
    explicit ReaderDriverRecord(const ReaderRecord &r) : reader(r) {}
    const ReaderRecord reader; // never changed once the record is listed
    // Driver data that changes while the reader runs.
    std::mutex data_lock;
    std::string car_id;
    // What the driver keeps while the reader runs; shared so that an
    // operation that took it keeps it alive through a concurrent deinit.
    std::shared_ptr<void> driver_data;
};

// The driver data of the record, as the driver stored it (or null).
template <typename T> std::shared_ptr<T> readers_driver_data(ReaderDriverRecord &record) {
    std::lock_guard lock(record.data_lock);
    return std::static_pointer_cast<T>(record.driver_data);
}
// Takes the driver data out of the record (deinit).
template <typename T> std::shared_ptr<T> readers_take_driver_data(ReaderDriverRecord &record) {
    std::lock_guard lock(record.data_lock);
    return std::static_pointer_cast<T>(std::exchange(record.driver_data, nullptr));
}

struct ReaderDriver {
    bool (*init)(ReaderDriverRecord &record, int type);
    bool (*deinit)(ReaderDriverRecord &record, int type);
    bool (*set_led)(ReaderDriverRecord &record, int function, int time_ms, int count);
    bool (*set_buzzer)(ReaderDriverRecord &record, int function, int time_ms, int count);
    bool (*signal_granted)(ReaderDriverRecord &record);
    bool (*signal_denied)(ReaderDriverRecord &record);
    bool (*set_armed)(ReaderDriverRecord &record, bool armed);
};

// The driver of a reader type; null when none is built in.
const ReaderDriver *readers_driver_of(int type);
// Puts a driver in place for a type (null removes it): drivers built later
// and tests plug in here.
void readers_set_driver(int type, const ReaderDriver *driver);

// The running record of a reader of this module, or null.
std::shared_ptr<ReaderDriverRecord> readers_find_record(int64_t reader);
// The running record whose reader matches, or null.
template <typename Pred> std::shared_ptr<ReaderDriverRecord> readers_find_record_if(Pred pred);

namespace readers_detail {
using RecordPredicate = bool (*)(const ReaderRecord &reader, const void *arg);
std::shared_ptr<ReaderDriverRecord> find_record_if(RecordPredicate pred, const void *arg);
} // namespace readers_detail

template <typename Pred> std::shared_ptr<ReaderDriverRecord> readers_find_record_if(Pred pred) {
    return readers_detail::find_record_if(
        [](const ReaderRecord &reader, const void *arg) { return (*static_cast<const Pred *>(arg))(reader); },
        &pred);
}

// Offers a code to the reader's veto scenarios, then sends the code event;
// false when vetoed. veto_error: the veto is logged at error level.
bool readers_deliver_code(const ReaderRecord &reader, const char *tag, bool veto_error, int type,
                          const std::string &code);
// The same for a scanned barcode: the barcode event, veto logged at error
// level.
bool readers_deliver_barcode(const ReaderRecord &reader, const char *tag, int type, const std::string &code);
// Whether the reader's veto scenarios refuse the code.
bool readers_vetoed(int64_t reader, const std::string &code);

// The drivers built into the daemon.
const ReaderDriver &readers_m40_driver();
const ReaderDriver &readers_m50_driver();
const ReaderDriver &readers_wiegand_driver();
const ReaderDriver &readers_http_driver();
const ReaderDriver &readers_axis_driver();
const ReaderDriver &readers_trb_badge_driver();
const ReaderDriver &readers_trb_keypad_driver();
const ReaderDriver &readers_nedap_driver();
const ReaderDriver &readers_parkare_driver();
const ReaderDriver &readers_newland_driver();
// How long the USB scanner's thread waits before looking for a missing
// scanner again and before reopening one after an error (tests shorten them).
void readers_newland_set_retry(int missing_ms, int error_ms);
