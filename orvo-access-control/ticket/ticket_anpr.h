#pragma once

// Licence plates as tickets: the plate read at a lane is looked up among
// the tickets of the reader's template, exactly or within an edit distance.
#include "ticket_records.h"

#include <cstdint>
#include <string>

struct ReaderRecord;
struct PassageRecord;

// Levenshtein distance of the upper-cased plates, each cut to 127 characters.
int ticket_plate_distance(const std::string &a, const std::string &b);

// The ticket whose plate is nearest the read one, within max_distance; ties
// go to the first by rowid. found is false when none is near enough.
bool ticket_plate_fuzzy(std::int64_t template_id, const std::string &plate, std::int64_t max_distance,
                        TicketRecord &ticket, bool &found);

// The other tickets of the template near the plate get the valid-from and
// last-change times of the new one.
bool ticket_plate_sync(std::int64_t template_id, const std::string &plate, std::int64_t max_distance,
                       const TicketRecord &fresh);

enum ticket_anpr_result : int { TICKET_ANPR_DENY = 0, TICKET_ANPR_GRANT = 1, TICKET_ANPR_PENDING = 2 };

// The decision for a plate read at the reader, moving from zone_left into
// zone_entered through the passage.
int ticket_anpr_decide(const ReaderRecord &reader, const std::string &plate, const PassageRecord &passage,
                       std::int64_t zone_left, std::int64_t zone_entered, std::int64_t now);
