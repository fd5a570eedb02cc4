#pragma once

// Issuing tickets from their templates: the time rules of offline tickets
// and their signature, the online rows, and the text their QR code holds.
#include "ticket_records.h"

#include <cstdint>
#include <string>

inline constexpr std::size_t kTicketHmacSize = 28;

// Time formats of the offline template; stored values outside 0..11 read as -1.
int ticket_time_format(std::int64_t stored);
// Start and end types of an offline ticket; outside 0..3 read as -1.
int ticket_time_type(std::int64_t stored);

// Fills the ticket from its template as of now (UNIX seconds). Offline
// tickets keep id 0 and carry their signature; false (logged) when a time
// format of the template makes no sense.
bool ticket_fill_from_template(const TicketTemplateRecord &tpl, std::int64_t zone, std::int64_t passage,
                               std::int64_t printer, std::int64_t now, TicketRecord &ticket);
// Loads the template and fills the ticket.
bool ticket_create(std::int64_t template_id, std::int64_t zone, std::int64_t passage, std::int64_t printer,
                   TicketRecord &ticket);
// Online and plate tickets get a new id and a row; offline ones no row.
bool ticket_store(TicketRecord &ticket);

// "[rand,version,start_type,start,end_type,end,credits]", credits with two
// decimals: what the offline signature covers.
std::string ticket_offline_signed_text(std::int64_t rand, std::int64_t version, std::int64_t start_type,
                                       std::int64_t start, std::int64_t end_type, std::int64_t end, double credits);
// HMAC-SHA-224 of the text with the key; false when it cannot be had.
bool ticket_offline_sign(const std::string &text, const std::string &key, std::string &hmac);
// The offline ticket id: the first 8 signature bytes, big-endian.
std::int64_t ticket_offline_id(const std::string &hmac);

// What the ticket's QR code holds: for offline tickets the signed values and
// the Base64 signature, for online ones the id as a UUID. Empty on failure.
std::string ticket_qr_text(const TicketRecord &ticket);

// Local "%d/%m/%Y %H:%M:%S".
std::string ticket_local_time(std::int64_t when);
