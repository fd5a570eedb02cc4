// What the decisions ask of tickets; until the ticket templates arrive no
// code is a ticket.
#include "tickets.h"

// Tickets arrive with the ticket templates.
void tickets_autopurge_start() {}

int tickets_try_code(const ReaderRecord &, const PassageRecord &, int, const char *) { return TICKETS_NOT_A_TICKET; }

bool tickets_decide_barcode(const ReaderRecord &, const PassageRecord &, const ZoneRecord &, const ZoneRecord &, int,
                            const char *) {
    return false;
}
