// The entries this daemon writes to the replicated event log: their levels,
// origins, types and keys, and the observer that sees each one first.
#include "eventlog.h"

#include "access/eventlog_queue.h"
#include "api/api_fields.h"
#include "hal/hal.h"

#include <libmdbp/log.h>
#include <libmdbp/status.h>
#include <libmdbp/uid.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// These numbers are stored in the log, so changing one would give existing entries another
// meaning. The types missing here, 3, 4, 6 and 10, are in eventlog_code_entry, and the events 1,
// 3, 4 and 5 are in eventlog_system_event; a new value must be free in both places.
enum : int {
    kLevelNormal = 1,
    kLevelRefusal = 3,
    kLevelFailure = 4,

    kOriginAccess = 1,
    kOriginSystem = 2,
    kOriginScenario = 3,

    kTypeGranted = 1,
    kTypeDenied = 2,
    kTypeSystemEvent = 5,
    kTypeTicketGranted = 7,
    kTypeTicketDenied = 8,
    kTypeUnknownBarcode = 9,
    kTypePassageAction = 11,
    kTypeScenarioMessage = 12,
    kTypeTicketEvent = 13,
    kTypePlateRead = 14,
    kTypePlateCorrected = 15,

    kEventDaemonStarted = 2,
    kEventRemOffline = 6,
    kEventRemOnline = 7,
};

// Barcode data beyond this is cut: the entry names the code, it is no copy.
constexpr std::size_t kBarcodeDataLimit = 63;

// The function and its argument change together under the mutex, so a call never pairs one
// observer with the argument of another.
struct Observer {
    std::mutex mutex;
    eventlog_observer call = nullptr;
    void *arg = nullptr;
};

Observer &observer() {
    static Observer o;
    return o;
}

// Wall-clock time, since it is stored and read after restarts. It can step back when the clock is
// set, so it does not prove the order of entries; the queue keeps its own.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The one way to the queue for every writer here. The data stays the caller's:
// eventlog_queue_write sends it or turns it into text before it returns, so the caller may release
// it afterwards. True means the entry was written or is waiting, false that it was refused or
// dropped.
bool insert(int level, int origin, int type, json_object *data) {
    if (data == nullptr)
        return false;
    {
        Observer &o = observer();
        // The lock ends with this block, before the queue write, which can wait up to two seconds
        // for room. The mutex is not recursive, so an observer that wrote an entry would lock it a
        // second time.
        std::lock_guard lock(o.mutex);
        if (o.call != nullptr)
            o.call(level, origin, type, data, o.arg);
    }
    // Time and id are given here, once: an entry that waits in the queue
    // keeps them, so it is stored once however often it is written.
    mdbp_log entry{};
    entry.time = now_ms();
    // The id identifies the entry when the queue sends it again after a lost answer or a restart.
    entry.id = mdbp_uid_generate();
    entry.level = level;
    entry.origin = origin;
    entry.type = type;
    entry.data = data;
    return eventlog_queue_write(entry);
}

using tul::json::add_text;

// {"name": name}
void add_named(json_object *object, const char *key, const std::string &name) {
    // json_object_object_add takes over the new object, so it is not released here.
    json_object *named = json_object_new_object();
    add_text(named, "name", name);
    json_object_object_add(object, key, named);
}

void add_places(json_object *object, const std::string &passage, const std::string &from, const std::string &to) {
    add_named(object, "passage", passage);
    add_named(object, "from", from);
    add_named(object, "to", to);
}

// Granted and denied entries share this layout, so a reader of the log can treat them alike. Names
// are copied in rather than ids, so an entry keeps showing the person and places as they were
// then.
void add_person_entry(json_object *object, const UserRecord &user, const std::string &passage,
                      const std::string &from, const std::string &to, const std::string &badge_code) {
    json_object *person = json_object_new_object();
    json_object_object_add(person, "title", json_object_new_int(user.title));
    add_text(person, "firstname", user.firstname);
    add_text(person, "lastname", user.lastname);
    json_object_object_add(object, "user", person);
    add_places(object, passage, from, to);
    json_object *code = json_object_new_object();
    // Empty when no badge was used; the key is there in either case.
    add_text(code, "badge", badge_code);
    // A PIN in the log would give it to everyone who may read the log.
    add_text(code, "pin", std::string());
    json_object_object_add(object, "code", code);
}

// The returned pointer owns the object and releases it on every way out of a writer. It is null
// when memory runs out, which is why the writers test it first.
tul::JsonPtr new_data() { return tul::JsonPtr(json_object_new_object()); }

bool system_event(int level, int evt) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    json_object_object_add(data.get(), "evt", json_object_new_int(evt));
    // The log is replicated, so the entry has to say which module it speaks of.
    add_text(data.get(), "mdl", hal_local_module_id());
    return insert(level, kOriginSystem, kTypeSystemEvent, data.get());
}

} // namespace

// False need not stop the daemon: without an open queue, eventlog_queue_write makes one attempt
// per entry and logs a failure.
bool eventlog_start_queue(const std::string &path, int64_t max_entries, int64_t max_bytes) {
    EventlogQueueLimits limits;
    limits.max_entries = max_entries;
    limits.max_bytes = max_bytes;
    if (!eventlog_queue_open(path, limits)) {
        tul_log_error("DB", "Event log entries are written without a queue: those the database cannot take are lost\n");
        return false;
    }
    tul_log_info("DB", "Event log entries the database cannot take wait in '%s' (at most %lld entries, %lld bytes)\n",
                 path.c_str(), static_cast<long long>(limits.max_entries), static_cast<long long>(limits.max_bytes));
    return true;
}

// Waits for the writer thread to end. Entries written after this are sent directly, with one
// attempt each.
void eventlog_stop_queue() { eventlog_queue_close(); }

// Counts the stage in memory as well as the file, so a small number can show up briefly while the
// database is answering.
int64_t eventlog_queued() { return eventlog_queue_length(); }

// insert calls the observer under the same lock, so once this returns the old observer is neither
// running nor called again, and its argument may be released.
void eventlog_set_observer(eventlog_observer call, void *arg) {
    Observer &o = observer();
    std::lock_guard lock(o.mutex);
    o.call = call;
    o.arg = arg;
}

void eventlog_write_daemon_started() { system_event(kLevelNormal, kEventDaemonStarted); }

// These evt numbers overlap those of the system events; only the entry type, 11 against 5, tells
// them apart. evt is stored as given, without a check.
bool eventlog_write_passage_action(int evt, const std::string &passage_name) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    json_object_object_add(data.get(), "evt", json_object_new_int(evt));
    add_text(data.get(), "psg", passage_name);
    return insert(kLevelNormal, kOriginSystem, kTypePassageAction, data.get());
}

bool eventlog_write_access_granted(const UserRecord &user, const std::string &passage, const std::string &from,
                                   const std::string &to, const std::string &badge_code) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    add_person_entry(data.get(), user, passage, from, to, badge_code);
    return insert(kLevelNormal, kOriginAccess, kTypeGranted, data.get());
}

// The same data as a granted entry plus the reason, at the refusal level.
bool eventlog_write_access_denied(int reason, const UserRecord &user, const std::string &passage,
                                  const std::string &from, const std::string &to, const std::string &badge_code) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    json_object_object_add(data.get(), "reason", json_object_new_int(reason));
    add_person_entry(data.get(), user, passage, from, to, badge_code);
    return insert(kLevelRefusal, kOriginAccess, kTypeDenied, data.get());
}

// The type is passed on unchanged as the entry type, so it is checked first: a 5 would otherwise
// be filed as a system event. A refused type returns false before the observer sees anything.
bool eventlog_write_code_entry(int type, const std::string &code, const std::string &reader,
                               const std::string &passage, const std::string &zone) {
    switch (type) {
    case EVENTLOG_UNKNOWN_PIN:
    case EVENTLOG_UNKNOWN_CODE:
    case EVENTLOG_INACTIVE_BADGE:
    case EVENTLOG_CODE_WITHOUT_USER:
        break;
    default:
        tul_log_error("DB", "Event log entry type %d names no code\n", type);
        return false;
    }
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    // The text of an unknown PIN is a PIN all the same.
    add_text(data.get(), "code", type == EVENTLOG_UNKNOWN_PIN ? std::string() : code);
    // The reader is plain text here, while passage and zone are objects with a name, and the plate
    // entries nest the reader too. Whoever reads the log depends on these shapes.
    add_text(data.get(), "reader", reader);
    add_named(data.get(), "passage", passage);
    add_named(data.get(), "zone", zone);
    return insert(kLevelRefusal, kOriginAccess, type, data.get());
}

// Accepts only events whose data is the module id. 6 and 7 are refused because they need the name
// and serial that eventlog_write_rem_state adds. Event 2 is a normal start, the others are
// failures.
bool eventlog_write_system_event(int evt) {
    switch (evt) {
    case 1:
    case 3:
    case 4:
    case 5:
        return system_event(kLevelFailure, evt);
    case kEventDaemonStarted:
        return system_event(kLevelNormal, evt);
    default:
        tul_log_error("DB", "System event %d carries no module id\n", evt);
        return false;
    }
}

bool eventlog_write_ticket_granted(int64_t ticket_id, const std::string &passage, const std::string &from,
                                   const std::string &to) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    api_fields::add_id(data.get(), "id", ticket_id);
    add_places(data.get(), passage, from, to);
    return insert(kLevelNormal, kOriginAccess, kTypeTicketGranted, data.get());
}

// The reason is the ticket's own; entry type 8 keeps it apart from the reasons of access-denied
// entries, which have type 2.
bool eventlog_write_ticket_denied(int64_t ticket_id, int reason, const std::string &passage,
                                  const std::string &from, const std::string &to) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    api_fields::add_id(data.get(), "id", ticket_id);
    json_object_object_add(data.get(), "reason", json_object_new_int(reason));
    add_places(data.get(), passage, from, to);
    return insert(kLevelRefusal, kOriginAccess, kTypeTicketDenied, data.get());
}

// Carries the ticket's code where the granted and denied entries carry its id.
bool eventlog_write_ticket_event(const std::string &code, const std::string &passage, const std::string &from,
                                 const std::string &to) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    add_text(data.get(), "code", code);
    add_places(data.get(), passage, from, to);
    return insert(kLevelNormal, kOriginAccess, kTypeTicketEvent, data.get());
}

bool eventlog_write_unknown_barcode(int code_type, const std::string &barcode, const std::string &passage,
                                    const std::string &from, const std::string &to) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    json_object *code = json_object_new_object();
    json_object_object_add(code, "type", json_object_new_int(code_type));
    // substr takes what there is: a barcode of 20 bytes is kept whole, one of 100 keeps its first
    // 63.
    add_text(code, "data", barcode.substr(0, kBarcodeDataLimit));
    json_object_object_add(data.get(), "barcode", code);
    add_places(data.get(), passage, from, to);
    return insert(kLevelRefusal, kOriginAccess, kTypeUnknownBarcode, data.get());
}

bool eventlog_write_plate_read(const std::string &code, const std::string &reader) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    add_text(data.get(), "code", code);
    add_named(data.get(), "reader", reader);
    return insert(kLevelNormal, kOriginAccess, kTypePlateRead, data.get());
}

// A correction is an entry of its own and does not change the earlier read; the old code is
// included so that the two can be matched.
bool eventlog_write_plate_corrected(const std::string &old_code, const std::string &new_code,
                                    const std::string &reader) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    add_text(data.get(), "old_code", old_code);
    add_text(data.get(), "new_code", new_code);
    add_named(data.get(), "reader", reader);
    return insert(kLevelNormal, kOriginAccess, kTypePlateCorrected, data.get());
}

bool eventlog_write_rem_state(bool online, const std::string &name, uint32_t serial) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    char text[16];
    // The mask keeps the low 24 bits and the format pads to six digits: 0x1A2B becomes 001A2B, and
    // 0x01ABCDEF becomes ABCDEF. That always fits the buffer.
    std::snprintf(text, sizeof text, "%06X", serial & 0xFFFFFFu);
    json_object_object_add(data.get(), "evt", json_object_new_int(online ? kEventRemOnline : kEventRemOffline));
    add_text(data.get(), "name", name);
    add_text(data.get(), "serial", text);
    // Going offline is logged at level 3, below the failures of a decision. The type is that of a
    // system event, but the data names the remote module instead of the local one.
    return insert(online ? kLevelNormal : kLevelRefusal, kOriginSystem, kTypeSystemEvent, data.get());
}

// The only writer with the scenario origin; the message is stored as the scenario gives it.
bool eventlog_write_scenario_message(const std::string &msg) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    add_text(data.get(), "msg", msg);
    return insert(kLevelNormal, kOriginScenario, kTypeScenarioMessage, data.get());
}
