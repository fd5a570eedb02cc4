// Schedule periods and moments as requests and the schedule table send
// them: what a reader accepts writes back to JSON that reads to the same
// record, and the activity of what was accepted can be computed at any
// time without overflow.
#include "places/schedule_periods.h"

#include <libkvr-schedule/activity.h>
#include <libkvr-schedule/model.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <typename Record, typename From, typename To> void round_trip(const Record &record, From from, To to) {
    tul::JsonPtr written(json_object_new_object());
    if (!written || to(&record, written.get()) != KVRSCH_OK)
        std::abort();
    tul::JsonPtr reread(json_tokener_parse(json_object_to_json_string(written.get())));
    Record again{};
    if (from(&again, reread.get()) != KVRSCH_OK || std::memcmp(&again, &record, sizeof record) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 9 || size > 16384)
        return 0;
    std::int64_t when = 0;
    std::memcpy(&when, data + 1, sizeof when);
    const std::string text(reinterpret_cast<const char *>(data) + 9, size - 9);
    tul::JsonPtr parsed(json_tokener_parse(text.c_str()));
    json_object *json = parsed.get();
    switch (data[0] % 5) {
    case 0: {
        kvrsch_period period{};
        if (kvrsch_period_from_json(&period, json) != KVRSCH_OK)
            break;
        round_trip(period, kvrsch_period_from_json, kvrsch_period_to_json);
        std::int64_t start = 0, stop = 0;
        std::uint8_t active = 0;
        kvrsch_period_is_active(when, &period, &start, &stop, &active);
        break;
    }
    case 1: {
        kvrsch_period_time time{};
        if (kvrsch_period_time_from_json(&time, json) == KVRSCH_OK)
            round_trip(time, kvrsch_period_time_from_json, kvrsch_period_time_to_json);
        break;
    }
    case 2: {
        kvrsch_moment moment{};
        if (kvrsch_moment_from_json(&moment, json) != KVRSCH_OK)
            break;
        round_trip(moment, kvrsch_moment_from_json, kvrsch_moment_to_json);
        std::int64_t at = 0;
        kvrsch_moment_get_next_occurence_from_time(when, &moment, &at);
        kvrsch_moment_get_past_occurrence_from_time(when, &moment, &at);
        kvrsch_moment_calculate_from_time(when, &moment, &at);
        break;
    }
    case 3: {
        // A request's periods are stored as text that must load again.
        std::string stored;
        std::vector<kvrsch_period> periods;
        if (schedule_periods_from_request(json, stored) == 0 && !schedule_periods_load(stored, periods))
            std::abort();
        break;
    }
    default: {
        // The stored text of the schedule table, as a whole schedule.
        std::vector<kvrsch_period> periods;
        if (!schedule_periods_load(text, periods))
            break;
        kvrsch_schedule schedule{};
        kvrsch_schedule_init(&schedule);
        schedule.enabled = 1;
        for (const kvrsch_period &period : periods)
            kvrsch_schedule_append(&schedule, &period);
        std::uint8_t active = 0;
        kvrsch_schedule_is_active(when, &schedule, &active);
        kvrsch_schedule_free(&schedule);
        break;
    }
    }
    return 0;
}
