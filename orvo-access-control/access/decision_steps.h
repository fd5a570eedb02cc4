#pragma once

// What the steps of one access decision share: the records read at its
// start and the refusals every step ends with.
#include "db/records.h"

#include <cstdint>
#include <string>
#include <vector>

struct Decision {
    ReaderRecord reader;
    std::int64_t zone = 0; // the reader's zone, as the code event gives it
    int type = 0;
    std::string code;
    PassageRecord passage;
    ZoneRecord source;
    ZoneRecord destination;
    UserRecord user;
    // The badge presented; empty for PIN and QR codes.
    std::string badge_code;
    std::vector<GroupRecord> groups;
};

inline constexpr int kCodeTypePin = 2;

enum class Identified { user, ended };

// Finds the user the code names, or carries out the refusal (or the ticket
// grant) that ends the decision.
Identified decision_identify(Decision &d);

// Feedback at the reader.
void decision_signal(const Decision &d, bool granted);
// Signal denied and the system event.
void decision_fail(const Decision &d, int evt);
// The entry of a code that names nobody, with the reader's zone side.
void decision_code_entry(const Decision &d, int entry);
// Signal granted and, for a ticket that asks it, the passage opened once.
void decision_ticket_granted(const Decision &d, int result);
// Signal denied, the access-denied entry and, when asked, the denied
// scenarios with the given groups.
void decision_deny(const Decision &d, int reason, bool scenarios, const std::vector<std::int64_t> &groups);
std::vector<std::int64_t> decision_group_ids(const std::vector<GroupRecord> &groups);
std::vector<std::int64_t> decision_group_ids(const std::vector<UserGroup> &groups);
