#pragma once

// Scanned codes as tickets: which kind a code is, the ticket it stands for
// (offline tickets checked against the keys of every offline template,
// online ones looked up by UUID), and whether it lets its holder through.
#include "ticket_records.h"

#include <cstdint>
#include <string>

enum ticket_validation_state : int {
    TICKET_VALID = 0,
    TICKET_PAYMENT_REQUIRED = 1,
    TICKET_EXPIRED = 2,
    TICKET_ZONE_NOT_ALLOWED = 3,
    TICKET_PASSAGE_NOT_ALLOWED = 4,
    TICKET_ERROR = 5,
    TICKET_NOT_YET_VALID = 6,
    TICKET_NOT_ENOUGH_CREDITS = 7,
};

// 0 unknown, 1 offline, 2 online (the ticket_type values). Only QR codes
// (code type 1) are tickets.
int ticket_recognise(int code_type, const std::string &text);

// The ticket the code stands for; false (logged) when there is none.
bool ticket_parse(int code_type, const std::string &text, TicketRecord &ticket);

// The validation state for entering zone through passage as of now (UNIX
// seconds), also kept in the ticket. A valid offline ticket pays its
// credits here (its row is made or updated).
int ticket_validate(TicketRecord &ticket, std::int64_t zone, std::int64_t passage, std::int64_t now);

// "/v1/ticket/scan" to every WebSocket client.
void ticket_scan_notice(std::int64_t ticket, std::int64_t reader, int validation_state);
