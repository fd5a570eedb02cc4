#pragma once

// The anti-passback decision of one code, after every other check of the
// access decision has passed.
#include "db/records.h"

#include <cstdint>
#include <string>
#include <vector>

// The settings of the user's groups that give access, combined.
struct ApbGroupSettings {
    bool enabled = false;
    std::int32_t retries = 0;
    std::int64_t retry_time = 0;
    std::int64_t blanking_time = 0;
    std::int64_t reset_time = 0;
    bool strict_zone_check = false;
};

// The first group's values, then every group in turn: switches on when
// any group has them on, retries and retry time the smallest, blanking and
// reset time the largest. No groups: everything off.
ApbGroupSettings apb_combine(const std::vector<GroupRecord> &groups);

// What one decision works on. The user and the zone records follow the
// decision: a grant leaves the user's new state in them.
struct ApbRequest {
    UserRecord &user;
    const PassageRecord &passage;
    ZoneRecord &source;
    ZoneRecord &destination;
    GlobalApbRecord &global;
    ApbGroupSettings settings;
    // For the access-denied entry: the badge used, empty for PIN and QR codes.
    std::string badge_code;
    std::int64_t now = 0; // seconds since 1970
};

// True: granted, the user's movement is stored. False: refused; a refusal
// of the anti-passback rules has written its access-denied entry.
bool apb_decide(ApbRequest &request);

// "%d/%m/%Y - %H:%M:%S" in local time.
std::string apb_format_instant(std::int64_t seconds);
