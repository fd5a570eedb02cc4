#pragma once

#include <cstdint>
#include <string>

// Starts the hourly purge of old tickets (on one module of the cluster only).
void tickets_autopurge_start();
// Where the purge learns this module's id.
using tickets_module_id_fn = std::string (*)();
void tickets_set_module_id_source(tickets_module_id_fn source);
// One purge pass as of now (UNIX seconds); false when it did not purge.
bool tickets_autopurge_round(const char *local_module_id, std::int64_t now);

// What the access decisions ask of the tickets. Both run on the module
// eventing's dispatcher thread and never wait for a reply only it delivers.
struct ReaderRecord;
struct PassageRecord;
struct ZoneRecord;

enum tickets_try_result : int {
    TICKETS_NOT_A_TICKET = 0,
    TICKETS_GRANTED_OPEN = 1,  // signal granted and open once
    TICKETS_GRANTED_ONLY = 2,  // signal granted, the passage stays
};
// A code that names no user tried at a reader with a ticket template.
int tickets_try_code(const ReaderRecord &reader, const PassageRecord &passage, int type, const char *code);

// A barcode looked up as a ticket and, when it is one, decided to the end
// (entries, signal, passage); false: not a ticket, nothing was done.
bool tickets_decide_barcode(const ReaderRecord &reader, const PassageRecord &passage, const ZoneRecord &source,
                            const ZoneRecord &destination, int type, const char *code);
