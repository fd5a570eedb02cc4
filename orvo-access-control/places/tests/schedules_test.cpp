// The daemon's schedule event loop over the real access database: which
// schedules are registered at start and after a reload triggered by a
// change of the schedule table, and what the loop reports to listeners.
#include "access/schedules.h"
#include "dblink/db_events.h"
#include "dblink/db_worker.h"
#include "db/schedule_db.h"
#include "db_test_support.hpp"

#include <libmdbp/client.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Runs the schedule loop over rows written to the database and checks through the log and a
// listener what it registered and reported. The listener record_change appends each report to one
// shared Changes object under its mutex, and wait_for_change sleeps on the same object until a
// matching entry is there. Rows are built by schedule_row, mostly with period text from
// minute_periods. After each test the event handler and hooks are removed before the worker is
// awaited and the loop stopped, so that no late table change starts a reload.
struct Changes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, bool>> seen;
};

Changes &changes() {
    // A function-local static, because the listener gets no context pointer through which a test
    // could hand it an object. Entries stay for the whole process, so waits must match on the key.
    static Changes instance;
    return instance;
}

void record_change(const char *id_text, bool active) {
    std::lock_guard lock(changes().mutex);
    changes().seen.emplace_back(id_text, active);
    changes().changed.notify_all();
}

bool wait_for_change(const std::string &key, bool active, std::chrono::seconds deadline) {
    std::unique_lock lock(changes().mutex);
    // The condition is tested before the first sleep, so a change recorded before this call is not
    // missed. On timeout the result is false.
    return changes().changed.wait_for(lock, deadline, [&] {
        for (const auto &c : changes().seen)
            if (c.first == key && c.second == active)
                return true;
        return false;
    });
}

std::string time_text(int second) {
    return "{\"second\":" + std::to_string(second) +
           ",\"minute\":-1,\"hour\":-1,\"day_in_week\":-1,\"day_in_month\":-1,\"week\":-1,\"month\":-1,\"year\":-1}";
}

// Repeats every minute, active from the start second to the stop second.
std::string minute_periods(int start, int stop) {
    return "[{\"repetition\":1,\"start\":" + time_text(start) + ",\"stop\":" + time_text(stop) +
           ",\"days\":[],\"weeks\":[],\"months\":[]}]";
}

int local_second_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Writes into the local struct, whereas localtime would share one static buffer with the other
    // threads.
    localtime_r(&now, &local);
    return local.tm_sec;
}

ScheduleRecord schedule_row(const char *name, bool enabled, std::string periods) {
    ScheduleRecord record;
    record.name = name;
    record.enabled = enabled;
    record.periods = std::move(periods);
    return record;
}

std::string key_of(int64_t id) {
    char key[KVRSCH_KEY_SIZE];
    schedules_key(id, key);
    return key;
}

bool reload_hook() { return schedules_reload(); }

class Schedules : public orvo_test::AccessDbTest {
  protected:
    // Added once for the suite, since TearDown does not remove the listener and adding it for each
    // test would repeat it.
    static void SetUpTestSuite() { ASSERT_TRUE(schedules_add_listener(record_change)); }
    void TearDown() override {
        mdbp_client_set_sql_event_handler(nullptr, nullptr);
        db_events_set_hooks({});
        EXPECT_TRUE(db_worker_wait_idle(std::chrono::seconds(5)));
        EXPECT_EQ(kvrsch_schedule_loop_stop(), KVRSCH_OK);
        AccessDbTest::TearDown();
    }
};

TEST_F(Schedules, StartRegistersEveryScheduleThatLoads) {
    // Seconds 0 to 59 span the whole minute, so the schedule is active whenever the test happens
    // to run.
    ScheduleRecord always = schedule_row("always", true, minute_periods(0, 59));
    ScheduleRecord off = schedule_row("switched off", false, minute_periods(0, 59));
    // Well-formed JSON, but the period has no start or stop. It is written straight to the table,
    // past the check that a request would go through.
    ScheduleRecord broken = schedule_row("broken", true, "[{\"repetition\":1}]");
    for (ScheduleRecord *r : {&always, &off, &broken})
        ASSERT_TRUE(db_schedule_create(*r));

    ASSERT_TRUE(schedules_start());
    const std::string log = log_text();
    EXPECT_NE(log.find("Schedule 'always' is initialized\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Schedule 'switched off' is initialized\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Schedule 'broken' is initialized"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid period JSON: "), std::string::npos) << log;

    EXPECT_TRUE(schedules_is_active(always.id));
    // The disabled schedule was initialized like the first one, so its inactive state comes from
    // the enabled flag and not from a failed load.
    EXPECT_FALSE(schedules_is_active(off.id));
    EXPECT_FALSE(schedules_is_active(broken.id));
    EXPECT_FALSE(schedules_is_active(987654));
    EXPECT_NE(log_text().find("Could not retrieve schedule with id 987654 from database\n"), std::string::npos);

    bool active = false;
    EXPECT_TRUE(schedules_register_one(
        always.id, [](const kvrsch_schedule *, uint8_t, void *) {}, nullptr, &active));
    EXPECT_TRUE(active);
    EXPECT_NE(log_text().find("Registered handler for schedule 'always'\n"), std::string::npos);
    EXPECT_FALSE(schedules_register_one(
        987654, [](const kvrsch_schedule *, uint8_t, void *) {}, nullptr, nullptr));
    EXPECT_NE(log_text().find("Could not register a handler for unknown schedule 987654\n"), std::string::npos);
}

TEST_F(Schedules, AScheduleTableChangeReloadsAndTheLoopRunsTheNewSchedule) {
    ASSERT_TRUE(schedules_start());
    db_events_hooks hooks{};
    hooks.schedules_reload = reload_hook;
    db_events_set_hooks(hooks);
    // Attached after the start, so the insert below is what sets off the reload.
    mdbp_client_set_sql_event_handler(db_events_on_sql, nullptr);

    // Inactive now and active within a few seconds, whichever second it is.
    const int now = local_second_now();
    const bool late = now > 55;
    // At second 20 the period runs from 22 to 59. At second 58 adding 2 would leave the minute, so
    // it starts at second 2 of the next one, four seconds away. The longest wait is six seconds,
    // from 56 to 2, which fits the ten allowed below.
    ScheduleRecord soon = schedule_row("soon", true, late ? minute_periods(2, 30) : minute_periods(now + 2, 59));
    ASSERT_TRUE(db_schedule_create(soon));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The insert does not wait for the reload, so the log is polled every 20 ms for at most five
    // seconds.
    while (log_text().find("Schedule 'soon' is initialized\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = log_text();
    const auto stopped = log.find("Stopped the scheduling thread\n");
    ASSERT_NE(stopped, std::string::npos) << log;
    // Searching from the stop message onwards proves the order: the old loop ended before the new
    // schedule was set up.
    ASSERT_NE(log.find("Schedule 'soon' is initialized\n", stopped), std::string::npos) << log;

    EXPECT_TRUE(wait_for_change(key_of(soon.id), true, std::chrono::seconds(10)));
}

} // namespace
