// The schedule event loop: every schedule of the database registered with
// the schedule library, and the listeners told of each change of activity.
#include "schedules.h"

#include "db/schedule_db.h"
#include "places/schedule_periods.h"

#include <libkvr-schedule/activity.h>
#include <libtul/log.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

// Runs the schedules of the database in the library's loop and passes their changes on. Starting
// the loop loads each row into a LoadedSchedule and registers on_schedule_change for it, which
// calls the listeners added through schedules_add_listener. A reload stops the loop, starts it
// again from the database and then calls the after-reload hook. One mutex keeps start and reload
// apart, another guards the listeners and the hook. Callers can also register a handler of their
// own for one schedule, or ask whether it is active now.
constexpr const char *kTag = "SCHEDULE";
constexpr std::size_t kMaxListeners = 8;

// The mutex guards the other three members. Entries of list at count and beyond are null and are
// not called.
struct Listeners {
    std::mutex mutex;
    std::array<schedules_listener, kMaxListeners> list{};
    std::size_t count = 0;
    bool (*after_reload)() = nullptr;
};

// Built on first use, so a listener can be added before anything else here has run.
Listeners &listeners() {
    static Listeners instance;
    return instance;
}

// Start and reload come from the main thread and the database worker.
std::mutex &loop_mutex() {
    static std::mutex instance;
    return instance;
}

// Owns the periods the library's schedule points to.
class LoadedSchedule {
  public:
    // The library's schedule must be initialised before periods are appended, and the destructor
    // frees it. Copying is deleted because two copies would free the same periods.
    LoadedSchedule() { kvrsch_schedule_init(&schedule_); }
    LoadedSchedule(const LoadedSchedule &) = delete;
    LoadedSchedule &operator=(const LoadedSchedule &) = delete;
    ~LoadedSchedule() { kvrsch_schedule_free(&schedule_); }

    // Meant to be called once per object, since periods are appended to those already there. After
    // a failure the schedule may be partly filled; the destructor still frees it.
    bool load(const ScheduleRecord &record) {
        std::vector<kvrsch_period> periods;
        if (!schedule_periods_load(record.periods, periods))
            return false;
        schedules_key(record.id, schedule_.key);
        schedule_.enabled = record.enabled ? 1 : 0;
        for (const kvrsch_period &period : periods) {
            if (int rc = kvrsch_schedule_append(&schedule_, &period); rc != KVRSCH_OK) {
                tul_log_error(kTag, "Could not load the periods of schedule '%s', error: %d\n", record.name.c_str(),
                              rc);
                return false;
            }
        }
        return true;
    }
    const kvrsch_schedule *get() const { return &schedule_; }

  private:
    kvrsch_schedule schedule_{};
};

void on_schedule_change(const kvrsch_schedule *schedule, uint8_t active, void *) {
    std::array<schedules_listener, kMaxListeners> list{};
    std::size_t count = 0;
    {
        // The list is copied under the lock and called without it. A listener may therefore add
        // another listener without deadlock; the new one is first called at the next change.
        std::lock_guard lock(listeners().mutex);
        list = listeners().list;
        count = listeners().count;
    }
    tul_log_debug(kTag, "Schedule %s is now %s\n", schedule->key, active ? "active" : "inactive");
    for (std::size_t i = 0; i < count; ++i)
        list[i](schedule->key, active != 0);
}

// Local time read as UTC, as the library's loop measures it.
int64_t local_now_as_utc() {
    // With a local offset of two hours, tm_gmtoff is 7200; at 12:00 UTC the result, read as UTC,
    // gives 14:00, the local clock time. The offset comes from the current moment, so daylight
    // saving is included.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<int64_t>(now) + local.tm_gmtoff;
}

// The caller must hold loop_mutex.
bool start_locked() {
    if (int rc = kvrsch_schedule_loop_start(); rc != KVRSCH_OK) {
        tul_log_error(kTag, "Could not start the scheduling loop, error %d\n", rc);
        return false;
    }
    const bool read = db_schedule_get_all([](const ScheduleRecord &record) {
        // Lives only for this row and is freed when the lambda returns, so the registration must
        // not depend on it afterwards.
        LoadedSchedule schedule;
        // A row that does not load is skipped; the others still run.
        if (!schedule.load(record))
            return true;
        if (int rc = kvrsch_schedule_register_handler_cpy(schedule.get(), on_schedule_change, nullptr); rc != KVRSCH_OK)
            tul_log_error(kTag, "Could not register the schedule handler, error: %d\n", rc);
        else
            tul_log_info(kTag, "Schedule '%s' is initialized\n", record.name.c_str());
        // Returned after a failed registration too, so that one bad schedule does not end the
        // reading of the rest.
        return true;
    });
    if (!read) {
        tul_log_error(kTag, "Could not get all schedules from the database\n");
        return false;
    }
    return true;
}

} // namespace

void schedules_key(int64_t id, char (&key)[KVRSCH_KEY_SIZE]) {
    // The key is the id in decimal, 42 becoming "42"; listeners receive this text and not the
    // number.
    std::snprintf(key, sizeof key, "%llu", static_cast<unsigned long long>(id));
}

bool schedules_start() {
    std::lock_guard lock(loop_mutex());
    return start_locked();
}

bool schedules_reload() {
    bool (*after)() = nullptr;
    {
        std::lock_guard lock(loop_mutex());
        if (int rc = kvrsch_schedule_loop_stop(); rc != KVRSCH_OK) {
            tul_log_error(kTag, "Could not stop the scheduling loop, error %d\n", rc);
            return false;
        }
        tul_log_info(kTag, "Stopped the scheduling thread\n");
        // Only on_schedule_change is registered again here; handlers added through
        // schedules_register_one are not. If the start fails, the hook is not called.
        if (!start_locked())
            return false;
        // Taken while loop_mutex is held; code that needs both must keep this order to avoid a
        // deadlock.
        std::lock_guard guard(listeners().mutex);
        after = listeners().after_reload;
    }
    // Both locks are released by now, so the hook may itself call functions that take them. Its
    // result becomes the result of the reload.
    return after == nullptr || after();
}

bool schedules_add_listener(schedules_listener listener) {
    if (listener == nullptr)
        return false;
    std::lock_guard lock(listeners().mutex);
    Listeners &l = listeners();
    // A ninth listener is refused. Duplicates are not checked: a listener added twice is called
    // twice for each change.
    if (l.count == l.list.size())
        return false;
    l.list[l.count++] = listener;
    return true;
}

// There is one hook: a later call replaces it and null removes it.
void schedules_set_after_reload(bool (*after_reload)()) {
    std::lock_guard lock(listeners().mutex);
    listeners().after_reload = after_reload;
}

bool schedules_register_one(int64_t id, kvrsch_schedule_handler handler, void *user_data, bool *active_now) {
    ScheduleRecord record;
    // The query can succeed without finding the row, hence the comparison of ids; 0 is not
    // accepted as an id.
    if (!db_schedule_get(id, record) || record.id != id || id == 0) {
        tul_log_error(kTag, "Could not register a handler for unknown schedule %lli\n", static_cast<long long>(id));
        return false;
    }
    LoadedSchedule schedule;
    if (!schedule.load(record))
        return false;
    // The current state is worked out before the handler is registered, and an evaluation that
    // fails counts as inactive. The value is left untouched when the schedule cannot be loaded.
    if (active_now != nullptr) {
        uint8_t active = 0;
        *active_now =
            kvrsch_schedule_is_active(local_now_as_utc(), schedule.get(), &active) == KVRSCH_OK && active != 0;
    }
    if (int rc = kvrsch_schedule_register_handler_cpy(schedule.get(), handler, user_data); rc != KVRSCH_OK) {
        tul_log_error(kTag, "Could not register the schedule handler, error: %d\n", rc);
        return false;
    }
    tul_log_info(kTag, "Registered handler for schedule '%s'\n", record.name.c_str());
    return true;
}

bool schedules_is_active(int64_t id) {
    ScheduleRecord record;
    LoadedSchedule schedule;
    // The order matters: the periods are loaded only once the record is known to be the requested
    // one. A false result can mean inactive or unreadable; only the log tells them apart.
    if (!db_schedule_get(id, record) || record.id != id || id == 0 || !schedule.load(record)) {
        tul_log_error(kTag, "Could not retrieve schedule with id %lli from database\n", static_cast<long long>(id));
        return false;
    }
    uint8_t active = 0;
    return kvrsch_schedule_is_active(local_now_as_utc(), schedule.get(), &active) == KVRSCH_OK && active != 0;
}
