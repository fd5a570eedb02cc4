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
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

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

struct Observer {
    std::mutex mutex;
    eventlog_observer call = nullptr;
    void *arg = nullptr;
};

Observer &observer() {
    static Observer o;
    return o;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Entries handed to a thread of their own: whoever writes one (an access
// decision above all) goes on at once rather than waiting for the database
// daemon's commit. They reach the queue in the order they were written;
// when the hand-off is full the writer waits for room, for a while.
class BackgroundWriter {
  public:
    static constexpr std::size_t kMaxEntries = 4096;
    static constexpr auto kRoomWait = std::chrono::seconds(5);
    static constexpr auto kDrainWait = std::chrono::seconds(5);

    bool start() {
        std::lock_guard lock(mutex_);
        if (thread_.joinable())
            return true;
        stop_ = false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &error) {
            tul_log_error("DB", "Could not start the event log writer: %s\n", error.what());
            return false;
        }
        return true;
    }

    // What was handed over is written first (for a while at most).
    void stop() {
        {
            std::unique_lock lock(mutex_);
            if (!thread_.joinable())
                return;
            changed_.wait_for(lock, kDrainWait, [&] { return entries_.empty() && !busy_; });
            stop_ = true;
            changed_.notify_all();
        }
        thread_.join();
        std::lock_guard lock(mutex_);
        if (!entries_.empty())
            tul_log_error("DB", "%zu event log entries were not written before the stop\n", entries_.size());
        entries_.clear();
    }

    bool write(const mdbp_log &entry) {
        std::unique_lock lock(mutex_);
        if (!thread_.joinable()) {
            lock.unlock();
            return eventlog_queue_write(entry);
        }
        if (!changed_.wait_for(lock, kRoomWait, [&] { return entries_.size() < kMaxEntries || stop_; }) || stop_) {
            tul_log_error("DB", "The event log writer is stuck: an entry of type %d is dropped\n", entry.type);
            return false;
        }
        Held held{entry, tul::JsonPtr(json_object_get(entry.data))};
        held.entry.data = held.data.get();
        entries_.push_back(std::move(held));
        changed_.notify_all();
        return true;
    }

    // Tests: until everything handed over is written.
    void drain() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kDrainWait, [&] { return entries_.empty() && !busy_; });
    }

  private:
    struct Held {
        mdbp_log entry;
        tul::JsonPtr data;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !entries_.empty(); });
            if (stop_)
                return;
            Held held = std::move(entries_.front());
            entries_.pop_front();
            busy_ = true;
            changed_.notify_all();
            lock.unlock();
            eventlog_queue_write(held.entry);
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Held> entries_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Never destroyed: a thread writing at exit must not find it gone.
BackgroundWriter &writer() {
    static BackgroundWriter *instance = new BackgroundWriter;
    return *instance;
}

bool insert(int level, int origin, int type, json_object *data) {
    if (data == nullptr)
        return false;
    {
        Observer &o = observer();
        std::lock_guard lock(o.mutex);
        if (o.call != nullptr)
            o.call(level, origin, type, data, o.arg);
    }
    // Time and id are given here, once: an entry that waits in the queue
    // keeps them, so it is stored once however often it is written.
    mdbp_log entry{};
    entry.time = now_ms();
    entry.id = mdbp_uid_generate();
    entry.level = level;
    entry.origin = origin;
    entry.type = type;
    entry.data = data;
    return writer().write(entry);
}

using tul::json::add_text;

// {"name": name}
void add_named(json_object *object, const char *key, const std::string &name) {
    json_object *named = json_object_new_object();
    add_text(named, "name", name);
    json_object_object_add(object, key, named);
}

void add_places(json_object *object, const std::string &passage, const std::string &from, const std::string &to) {
    add_named(object, "passage", passage);
    add_named(object, "from", from);
    add_named(object, "to", to);
}

void add_person_entry(json_object *object, const UserRecord &user, const std::string &passage,
                      const std::string &from, const std::string &to, const std::string &badge_code) {
    json_object *person = json_object_new_object();
    json_object_object_add(person, "title", json_object_new_int(user.title));
    add_text(person, "firstname", user.firstname);
    add_text(person, "lastname", user.lastname);
    json_object_object_add(object, "user", person);
    add_places(object, passage, from, to);
    json_object *code = json_object_new_object();
    add_text(code, "badge", badge_code);
    // A PIN in the log would give it to everyone who may read the log.
    add_text(code, "pin", std::string());
    json_object_object_add(object, "code", code);
}

tul::JsonPtr new_data() { return tul::JsonPtr(json_object_new_object()); }

bool system_event(int level, int evt) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    json_object_object_add(data.get(), "evt", json_object_new_int(evt));
    add_text(data.get(), "mdl", hal_local_module_id());
    return insert(level, kOriginSystem, kTypeSystemEvent, data.get());
}

} // namespace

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

void eventlog_stop_queue() {
    writer().stop();
    eventlog_queue_close();
}

bool eventlog_write_in_background() { return writer().start(); }

void eventlog_drain() { writer().drain(); }

int64_t eventlog_queued() { return eventlog_queue_length(); }

void eventlog_set_observer(eventlog_observer call, void *arg) {
    Observer &o = observer();
    std::lock_guard lock(o.mutex);
    o.call = call;
    o.arg = arg;
}

void eventlog_write_daemon_started() { system_event(kLevelNormal, kEventDaemonStarted); }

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

bool eventlog_write_access_denied(int reason, const UserRecord &user, const std::string &passage,
                                  const std::string &from, const std::string &to, const std::string &badge_code) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    json_object_object_add(data.get(), "reason", json_object_new_int(reason));
    add_person_entry(data.get(), user, passage, from, to, badge_code);
    return insert(kLevelRefusal, kOriginAccess, kTypeDenied, data.get());
}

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
    add_text(data.get(), "reader", reader);
    add_named(data.get(), "passage", passage);
    add_named(data.get(), "zone", zone);
    return insert(kLevelRefusal, kOriginAccess, type, data.get());
}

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
    std::snprintf(text, sizeof text, "%06X", serial & 0xFFFFFFu);
    json_object_object_add(data.get(), "evt", json_object_new_int(online ? kEventRemOnline : kEventRemOffline));
    add_text(data.get(), "name", name);
    add_text(data.get(), "serial", text);
    return insert(online ? kLevelNormal : kLevelRefusal, kOriginSystem, kTypeSystemEvent, data.get());
}

bool eventlog_write_scenario_message(const std::string &msg) {
    tul::JsonPtr data = new_data();
    if (!data)
        return false;
    add_text(data.get(), "msg", msg);
    return insert(kLevelNormal, kOriginScenario, kTypeScenarioMessage, data.get());
}
