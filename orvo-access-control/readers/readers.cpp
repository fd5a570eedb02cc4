// The registry of running readers and the framework operations on it.
#include "reader_drivers.h"
#include "readers.h"

#include "api/broadcast.h"
#include "api/api_fields.h"
#include "db/reader_db.h"
#include "hal/hal.h"
#include "olep/olep.h"

#include <libtul/log.h>

#include <array>
#include <chrono>
#include <map>
#include <new>
#include <vector>

namespace {

constexpr const char *kTag = "READER";
// Valid reader types run from 0 to 31. A larger type needs a larger table, otherwise
// readers_driver_of answers null for it.
constexpr int kTypeSlots = 32;

// Guards the map, not the data inside the records, which have their own data_lock. Stopping a
// reader looks up its driver while this lock is held, so the order is registry_lock first, then
// drivers_lock; taking them the other way round could deadlock.
std::mutex registry_lock;
std::map<int64_t, std::shared_ptr<ReaderDriverRecord>> registry;

std::mutex drivers_lock;

std::array<const ReaderDriver *, kTypeSlots> builtin_drivers() {
    std::array<const ReaderDriver *, kTypeSlots> table{};
    for (int type : {4, 9, 14})
        table[type] = &readers_m40_driver();
    for (int type : {5, 6, 7})
        table[type] = &readers_m50_driver();
    for (int type : {8, 15})
        table[type] = &readers_wiegand_driver();
    for (int type : {1, 2, 3})
        table[type] = &readers_nedap_driver();
    table[10] = &readers_trb_badge_driver();
    table[11] = &readers_parkare_driver();
    table[12] = &readers_trb_keypad_driver();
    table[13] = &readers_http_driver();
    table[16] = &readers_newland_driver();
    table[17] = &readers_axis_driver();
    return table;
}

// The table is built on the first call, so it is ready even if a driver is set during static
// initialisation. Callers must hold drivers_lock while they use the reference.
std::array<const ReaderDriver *, kTypeSlots> &drivers() {
    static std::array<const ReaderDriver *, kTypeSlots> table = builtin_drivers();
    return table;
}

std::mutex hooks_lock;
readers_hooks hooks{};

bool on_this_module(const ReaderRecord &reader) { return reader.moduleid == hal_local_module_id(); }

// For callers that have no message of their own for a missing driver; the result can still be
// null.
const ReaderDriver *driver_or_log(int type) {
    const ReaderDriver *driver = readers_driver_of(type);
    if (driver == nullptr)
        tul_log_error(kTag, "Driver for reader of type %d is not compiled\n", type);
    return driver;
}

// The record of the reader, made on first use from the caller's copy.
std::shared_ptr<ReaderDriverRecord> get_record(const ReaderRecord &reader) {
    std::lock_guard lock(registry_lock);
    auto found = registry.find(reader.id);
    // A listed record wins over the caller's copy, so the driver keeps working with the
    // configuration the reader was started with, even when the caller passes a newer row.
    if (found != registry.end())
        return found->second;
    try {
        // A record made here is listed without init having run. A later stop still calls deinit on
        // it, so a driver's deinit must cope with a record that was never initialised.
        auto record = std::make_shared<ReaderDriverRecord>(reader);
        registry.emplace(reader.id, record);
        return record;
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "Could not reserve memory for a new reader driver data structure\n");
        return nullptr;
    }
}

// int64_t may be long or long long depending on the platform, while the %lli format needs exactly
// long long.
long long ll(int64_t v) { return static_cast<long long>(v); }

} // namespace

// The range check must come before the cast, which would turn a negative type into a huge index.
// The pointer is used after the lock is released, so a driver table has to outlive its removal
// from the slot.
const ReaderDriver *readers_driver_of(int type) {
    if (type < 0 || type >= kTypeSlots)
        return nullptr;
    std::lock_guard lock(drivers_lock);
    return drivers()[static_cast<size_t>(type)];
}

// A type outside the table is ignored without a log line. Readers already running are not
// restarted; their next operation simply finds the new driver.
void readers_set_driver(int type, const ReaderDriver *driver) {
    if (type < 0 || type >= kTypeSlots)
        return;
    std::lock_guard lock(drivers_lock);
    drivers()[static_cast<size_t>(type)] = driver;
}

// The shared pointer is copied while the lock is held, which keeps the record alive if a stop
// erases it right afterwards.
std::shared_ptr<ReaderDriverRecord> readers_find_record(int64_t reader) {
    std::lock_guard lock(registry_lock);
    auto found = registry.find(reader);
    return found != registry.end() ? found->second : nullptr;
}

// Walks the map in ascending id order, so the lowest matching id is returned when several match.
// The predicate runs with registry_lock held and must not call anything that takes it, such as
// readers_find_record.
std::shared_ptr<ReaderDriverRecord> readers_detail::find_record_if(RecordPredicate pred, const void *arg) {
    std::lock_guard lock(registry_lock);
    for (const auto &[id, record] : registry)
        if (pred(record->reader, arg))
            return record;
    return nullptr;
}

void readers_set_hooks(const readers_hooks &h) {
    std::lock_guard lock(hooks_lock);
    hooks = h;
}

bool readers_vetoed(int64_t reader, const std::string &code) {
    // The hooks are copied under the lock and called after it is released, so a slow veto does not
    // block readers_set_hooks and a hook may itself replace the hooks.
    readers_hooks h;
    {
        std::lock_guard lock(hooks_lock);
        h = hooks;
    }
    return h.reader_veto != nullptr && h.reader_veto(reader, code.c_str());
}

// The zone and passage of the event come from the record passed in. A driver that passes its
// running record therefore reports the values from the last start, not a later database change.
bool readers_deliver_code(const ReaderRecord &reader, const char *tag, bool veto_error, int type,
                          const std::string &code) {
    if (readers_vetoed(reader.id, code)) {
        if (veto_error)
            tul_log_error(tag, "Not processing code as a result of a scenario veto\n");
        else
            tul_log_info(tag, "Not processing code as a result of a scenario veto\n");
        return false;
    }
    olep_send_access_code_event(reader.id, reader.zone, reader.passage, type, code.c_str());
    return true;
}

bool readers_deliver_barcode(const ReaderRecord &reader, const char *tag, int type, const std::string &code) {
    if (readers_vetoed(reader.id, code)) {
        tul_log_error(tag, "Not processing code as a result of a scenario veto\n");
        return false;
    }
    olep_send_barcode_event(reader.id, reader.zone, reader.passage, type, code.c_str());
    return true;
}

bool readers_start(const ReaderRecord &reader) {
    if (!on_this_module(reader)) {
        tul_log_info(kTag, "Initializing reader %s on other module\n", reader.name.c_str());
        return true;
    }
    tul_log_info(kTag, "Initializing reader %s on this module\n", reader.name.c_str());
    // Declared outside the lock scope so that init runs without registry_lock and may look up
    // records itself.
    std::shared_ptr<ReaderDriverRecord> record;
    {
        // A restart takes a fresh record: whoever still holds the old one
        // keeps a consistent copy of the old configuration.
        std::lock_guard lock(registry_lock);
        try {
            record = std::make_shared<ReaderDriverRecord>(reader);
            // The record is listed before init runs, so a lookup during init already finds it.
            // This replaces the entry only; the deinit of a previous run happens in readers_stop.
            registry[reader.id] = record;
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "Could not reserve memory for a new reader driver data structure\n");
        }
    }
    if (!record) {
        tul_log_error(kTag, "Could not get the reader %lli driver data\n", ll(reader.id));
        return false;
    }
    const ReaderDriver *driver = driver_or_log(reader.type);
    // A driver without init counts as a failed start. After any failed init the record stays
    // listed until readers_stop or readers_deinit_all removes it.
    return driver != nullptr && driver->init != nullptr && driver->init(*record, reader.type);
}

// Here deinit runs with registry_lock held, so it must not call functions that take this lock, nor
// wait for a thread that does.
bool readers_stop(int64_t reader) {
    tul_log_info(kTag, "De-initializing reader %lli\n", ll(reader));
    std::lock_guard lock(registry_lock);
    auto found = registry.find(reader);
    // Not being listed is success, which covers readers of other modules and repeated stops.
    if (found == registry.end())
        return true;
    // Moving the pointer out keeps the record alive past the erase, since deinit still needs it.
    std::shared_ptr<ReaderDriverRecord> record = std::move(found->second);
    registry.erase(found);
    // The type comes from the record, not from the database, so a reader whose type was changed is
    // stopped by the driver that started it.
    const ReaderDriver *driver = driver_or_log(record->reader.type);
    return driver != nullptr && driver->deinit != nullptr && driver->deinit(*record, record->reader.type);
}

// A reader that fails to stop is logged and the loop goes on; the registry is emptied and the
// result is true regardless.
bool readers_deinit_all() {
    tul_log_info(kTag, "De-initializing all readers\n");
    std::lock_guard lock(registry_lock);
    for (auto &[id, record] : registry) {
        const ReaderDriver *driver = driver_or_log(record->reader.type);
        if (driver == nullptr || driver->deinit == nullptr || !driver->deinit(*record, record->reader.type))
            tul_log_error(kTag, "Could not de-initialize reader %lli\n", ll(id));
    }
    registry.clear();
    return true;
}

bool readers_init_local() {
    // The rows are gathered first and started afterwards, so no driver starts inside the database
    // callback. If the listing fails, nothing is started.
    std::vector<ReaderRecord> local;
    if (!db_reader_list_of_module(hal_local_module_id(), [&](const ReaderRecord &r) {
            local.push_back(r);
            return true;
        }))
        return false;
    // One reader that fails to start does not keep the others from starting; it only turns the
    // overall result to false.
    bool all = true;
    for (const ReaderRecord &reader : local)
        if (!readers_start(reader))
            all = false;
    return all;
}

bool readers_set_led(const ReaderRecord &reader, int function, int time_ms, int count) {
    if (!on_this_module(reader)) {
        tul_log_warning(kTag, "Not controlling LED of reader %lli, the reader is not connected to this module\n",
                        ll(reader.id));
        return false;
    }
    const ReaderDriver *driver = readers_driver_of(reader.type);
    if (driver == nullptr) {
        tul_log_error(kTag, "Driver for readertype %d not compiled\n", reader.type);
        return false;
    }
    auto record = get_record(reader);
    if (!record) {
        tul_log_error(kTag, "Could not get the reader %lli driver data to set the LED state\n", ll(reader.id));
        return false;
    }
    // A driver without LED control counts as success, so access feedback does not fail on hardware
    // that has no LED to drive.
    return driver->set_led == nullptr || driver->set_led(*record, function, time_ms, count);
}

bool readers_set_buzzer(const ReaderRecord &reader, int function, int time_ms, int count) {
    if (!on_this_module(reader)) {
        tul_log_warning(kTag,
                        "Not controlling buzzer of reader %lli, the reader is not connected to this module\n",
                        ll(reader.id));
        return false;
    }
    // A disabled buzzer is success and is checked before the driver lookup. The flag is read from
    // the caller's copy, so a changed setting works without a restart.
    if (!reader.enable_buzzer)
        return true;
    const ReaderDriver *driver = driver_or_log(reader.type);
    if (driver == nullptr)
        return false;
    auto record = get_record(reader);
    if (!record) {
        tul_log_error(kTag, "Could not get the reader %lli driver data to set the buzzer state\n", ll(reader.id));
        return false;
    }
    return driver->set_buzzer == nullptr || driver->set_buzzer(*record, function, time_ms, count);
}

bool readers_set_armed(const ReaderRecord &reader, bool armed) {
    if (!on_this_module(reader)) {
        tul_log_warning(kTag,
                        "Not controlling armed state of reader '%s', the reader is not connected to this module\n",
                        reader.name.c_str());
        return false;
    }
    const ReaderDriver *driver = readers_driver_of(reader.type);
    // Unlike the LED and the buzzer, a driver that lacks this operation is an error: the caller
    // must learn that the reader was not armed.
    if (driver == nullptr || driver->set_armed == nullptr) {
        tul_log_error(kTag, "Driver for reader of type %d is not compiled\n", reader.type);
        return false;
    }
    auto record = get_record(reader);
    if (!record) {
        tul_log_error(kTag, "Could not get the reader '%s' driver data to set the armed state\n",
                      reader.name.c_str());
        return false;
    }
    return driver->set_armed(*record, armed);
}

bool readers_signal_access(const ReaderRecord &reader, bool granted) {
    // The board port of a reader elsewhere is some other reader's here.
    if (!on_this_module(reader)) {
        tul_log_warning(kTag, "Not signalling access at reader %lli, the reader is not connected to this module\n",
                        ll(reader.id));
        return false;
    }
    const ReaderDriver *driver = driver_or_log(reader.type);
    if (driver == nullptr)
        return false;
    auto record = get_record(reader);
    if (!record) {
        tul_log_error(kTag, "Could not get the reader %lli driver data to signal access allowed\n", ll(reader.id));
        return false;
    }
    bool (*signal)(ReaderDriverRecord &) = granted ? driver->signal_granted : driver->signal_denied;
    // A driver with its own signal decides the result alone, and the LED and buzzer below are not
    // touched.
    if (signal != nullptr)
        return signal(*record);
    // Both calls are made before their results are combined, so a failing LED does not silence the
    // buzzer. Each step lasts 500 ms, with a count of 5 for the LED and 2 for the buzzer.
    const bool led = granted ? readers_set_led(reader, 4, 500, 5) : readers_set_led(reader, 3, 500, 5);
    const bool buzzer = granted ? readers_set_buzzer(reader, 1, 500, 2) : readers_set_buzzer(reader, 4, 500, 2);
    return led && buzzer;
}

void readers_signal_refused(int64_t reader) {
    ReaderRecord record;
    if (!db_reader_get(reader, record) || record.id == 0) {
        tul_log_warning(kTag, "Could not signal the refused code at reader %lli: no such reader\n", ll(reader));
        return;
    }
    readers_signal_access(record, false);
}

void readers_record_scan(int64_t reader, int type, const char *code, const char *car_id) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string text = db_fitted_text(code != nullptr ? code : "", kDbReaderCodeMax);
    if (!db_reader_set_last_scan(reader, now, type, text, car_id != nullptr ? car_id : "")) {
        tul_log_warning(kTag, "Could not store the last scanned reader code in the database\n");
        return;
    }
    json_object *body = json_object_new_object();
    if (body == nullptr)
        return;
    api_fields::add_id(body, "reader", reader);
    tul::json::add_int(body, "time", now);
    tul::json::add_int(body, "type", type);
    tul::json::add_text(body, "code", text);
    api_broadcast(TUL_SERV_WS_UPDATE, api_topic::reader_scan, body);
}

void readers_input_changed(int64_t connection, bool value) {
    // The readers are collected first and armed after the listing has ended, which keeps driver
    // calls out of the database callback.
    std::vector<ReaderRecord> armed_by;
    db_reader_list_by_arm_input(hal_local_module_id(), connection, [&](const ReaderRecord &r) {
        armed_by.push_back(r);
        return true;
    });
    // The result is ignored on purpose of the loop: a reader that cannot be armed logs its own
    // error and the rest still follow the input.
    for (const ReaderRecord &reader : armed_by)
        readers_set_armed(reader, value);
}
