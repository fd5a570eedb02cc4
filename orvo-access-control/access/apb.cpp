// The anti-passback rules of one decision: the global switch and resets,
// the passage and group switches, the strict zone check, passback within
// the blanking and reset periods, and the extra attempts within the retry
// time.
#include "apb_decide.h"

#include "eventlog.h"

#include "db/config_db.h"
#include "db/user_db.h"
#include "scenario/scenario.h"

#include <libtul/log.h>

#include <algorithm>
#include <ctime>

namespace {

constexpr const char *kTag = "APB";

const char *yes_no(bool value) { return value ? "yes" : "no"; }

long long ll(std::int64_t value) { return static_cast<long long>(value); }

// The decision's zone records follow the movement, and the population
// scenarios of both zones learn it.
void shift_population(ApbRequest &r) {
    // The totals include the offset, as in the capacity check of the access decision: population 5
    // with offset 2 is reported as 7 going to 6. They are taken before the counts change. Only the
    // records in memory are altered here.
    const std::int64_t source_old = r.source.population + r.source.population_offset;
    const std::int64_t destination_old = r.destination.population + r.destination.population_offset;
    r.source.population -= 1;
    r.destination.population += 1;
    scenario_run_zone_population(r.source.id, source_old, source_old - 1);
    scenario_run_zone_population(r.destination.id, destination_old, destination_old + 1);
}

bool refuse_unstored(ApbRequest &r) {
    tul_log_error(kTag, "The movement of %s %s could not be stored; access refused\n", r.user.firstname.c_str(),
                  r.user.lastname.c_str());
    eventlog_write_access_denied(kReasonMoveNotStored, r.user, r.passage.name, r.source.name, r.destination.name,
                                 r.badge_code);
    return false;
}

bool store_move(ApbRequest &r) {
    // The record changes only after the database accepted the move, so a failed write leaves it as
    // it was. The new last_move restarts the retry, blanking and reset periods.
    if (!db_user_set_position_and_apb(r.user.id, r.destination.id, 0, r.now))
        return false;
    r.user.cur_position = r.destination.id;
    r.user.apb_attempts = 0;
    r.user.last_move = r.now;
    return true;
}

bool move(ApbRequest &r, bool forced) {
    const bool in_destination = r.user.cur_position == r.destination.id;
    if (!forced && in_destination)
        return true;
    tul_log_debug(kTag, "User moved or reset on, APB counters reset\n");
    if (!store_move(r))
        return refuse_unstored(r);
    if (in_destination)
        return true;
    shift_population(r);
    return true;
}

bool attempt(ApbRequest &r, int reason) {
    const ApbGroupSettings &s = r.settings;
    const std::int64_t remaining_retry = r.user.last_move + s.retry_time - r.now;
    const std::int64_t remaining_attempts = static_cast<std::int64_t>(s.retries) - r.user.apb_attempts;
    if (remaining_retry <= 0 || remaining_attempts < 1) {
        eventlog_write_access_denied(reason, r.user, r.passage.name, r.source.name, r.destination.name, r.badge_code);
        return false;
    }
    if (r.user.cur_position == r.destination.id) {
        tul_log_debug(kTag, "Access allowed: %d attempts left for %lli seconds\n",
                      static_cast<int>(remaining_attempts), ll(remaining_retry));
        if (!db_user_set_position_and_apb(r.user.id, r.user.cur_position, r.user.apb_attempts + 1,
                                          r.user.last_move))
            return refuse_unstored(r);
        r.user.apb_attempts += 1;
        return true;
    }
    tul_log_debug(kTag, "Moved zone with extra attempt within retry time, APB counters reset\n");
    if (!store_move(r))
        return refuse_unstored(r);
    shift_population(r);
    return true;
}

// False: the reset is over (and switched off), the rules apply.
bool time_reset_lets_pass(ApbRequest &r) {
    GlobalApbRecord &g = r.global;
    if (g.reset_time_set <= 0)
        return false;
    // The end is exclusive: at reset_time_end itself the reset is over.
    if (r.now < g.reset_time_end) {
        tul_log_debug(kTag, "Global time reset remaining time: %lli\n", ll(g.reset_time_end - r.now));
        return true;
    }
    // The position reset is switched off along with it, so the check that apb_decide makes next
    // finds nothing active and the normal rules apply to this same decision.
    g.reset_time_set = -1;
    g.reset_position_set = 0;
    if (!db_global_apb_update(g))
        tul_log_error(kTag, "Error disabling global reset\n");
    return false;
}

bool position_reset_lets_pass(ApbRequest &r) {
    GlobalApbRecord &g = r.global;
    if (g.reset_position_set == 0)
        return false;
    std::int64_t total = 0;
    std::int64_t moved = 0;
    if (!db_user_apb_counts(g.reset_position_start, total, moved)) {
        tul_log_warning(kTag, "Could not get user tracking counts\n");
        total = 0;
        moved = 0;
    }
    tul_log_info(kTag, "Global position reset active (%s): %d of %d\n",
                 apb_format_instant(g.reset_position_start).c_str(), static_cast<int>(moved), static_cast<int>(total));
    // With 9 of 10 users moved this one still passes; with 10 of 10 the reset is switched off and
    // the rules apply at once.
    if (moved < total) {
        tul_log_debug(kTag, "Not blocking as APB position reset is on\n");
        return true;
    }
    tul_log_info(kTag, "All users tracked, disabling reset\n");
    g.reset_position_set = 0;
    if (!db_global_apb_update(g))
        tul_log_error(kTag, "Error disabling reset by position\n");
    return false;
}

} // namespace

std::string apb_format_instant(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[64] = "";
    // When the conversion fails, the text stays empty.
    if (localtime_r(&t, &local) != nullptr)
        std::strftime(text, sizeof text, "%d/%m/%Y - %H:%M:%S", &local);
    return text;
}

ApbGroupSettings apb_combine(const std::vector<GroupRecord> &groups) {
    ApbGroupSettings s;
    if (groups.empty())
        return s;
    // The first group supplies the starting values because the defaults are 0, which would win
    // every minimum below.
    const GroupRecord &first = groups.front();
    s.enabled = first.apb_enabled;
    s.retries = first.apb_retries;
    s.retry_time = first.apb_retry_time;
    s.blanking_time = first.apb_blanking_time;
    s.reset_time = first.apb_reset_time;
    s.strict_zone_check = first.apb_strict_zone_check;
    // Groups with retries 3 and 1 and blanking times 60 and 300 give 1 and 300. A group with
    // anti-passback off still contributes its numbers.
    for (const GroupRecord &g : groups) {
        s.enabled = s.enabled || g.apb_enabled;
        s.retries = std::min(s.retries, g.apb_retries);
        s.retry_time = std::min(s.retry_time, g.apb_retry_time);
        s.blanking_time = std::max(s.blanking_time, g.apb_blanking_time);
        s.reset_time = std::max(s.reset_time, g.apb_reset_time);
        s.strict_zone_check = s.strict_zone_check || g.apb_strict_zone_check;
    }
    return s;
}

bool apb_decide(ApbRequest &r) {
    const ApbGroupSettings &s = r.settings;
    tul_log_info(kTag, "Enabled: %s, retries: %d, retry: %lli, blanking: %lli, reset: %lli, strict: %s, last move: %s\n",
                 yes_no(s.enabled), s.retries, ll(s.retry_time), ll(s.blanking_time), ll(s.reset_time),
                 yes_no(s.strict_zone_check), apb_format_instant(r.user.last_move).c_str());
    // With the rules off, here and in the next two checks, the movement is still stored, so
    // positions stay current for when they are switched on.
    if (!r.global.enabled) {
        tul_log_debug(kTag, "Global APB is disabled\n");
        return move(r, false);
    }
    if (!r.passage.apb_active) {
        tul_log_debug(kTag, "APB disabled for pasage '%s'\n", r.passage.name.c_str());
        return move(r, false);
    }
    if (!s.enabled) {
        tul_log_debug(kTag, "APB is disabled through groups\n");
        return move(r, false);
    }
    // The time reset is asked first, since its expiry also clears the position reset. The move is
    // forced so that a user already in the destination gets a new last_move.
    if (time_reset_lets_pass(r) || position_reset_lets_pass(r))
        return move(r, true);
    if (s.strict_zone_check && r.user.cur_position != r.source.id) {
        tul_log_debug(kTag, "User in zone %lli and not in the source zone %lli, strict zone check is on\n",
                      ll(r.user.cur_position), ll(r.source.id));
        return attempt(r, kReasonStrictZone);
    }
    if (r.user.cur_position != r.destination.id) {
        tul_log_debug(kTag, "User not in destination, access is allowed\n");
        return move(r, false);
    }
    // From here on the user is recorded in the destination. With last_move 1000, blanking 300 and
    // reset 60: at 1030 an extra attempt is needed, at 1100 the reset period has passed, and at
    // 1300 blanking is over.
    const std::int64_t remaining_blanking = r.user.last_move + s.blanking_time - r.now;
    const std::int64_t reset_point = r.user.last_move + s.reset_time;
    if (remaining_blanking <= 0) {
        tul_log_debug(kTag, "Blanking time over, user can move freely\n");
        // Forced, because an unforced move would return without writing. The new last_move begins
        // another blanking period.
        return move(r, true);
    }
    if (r.now <= reset_point) {
        tul_log_debug(kTag, "Remaining blanking time is %lli seconds\n", ll(remaining_blanking));
        return attempt(r, kReasonPassback);
    }
    tul_log_debug(kTag, "Reset period passed, reset APB settings\n");
    // Back in the source zone, the user no longer counts as being in the destination, so the
    // unforced move stores the passage and shifts the population.
    r.user.cur_position = r.source.id;
    return move(r, false);
}
