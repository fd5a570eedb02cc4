#pragma once

// What the tickets ask of parts above them (the scenario engine, the
// printers). core/wiring.cpp sets them; unset means there is no such part:
// no scenario runs and nothing is vetoed, no printer is found.
#include "ticket_records.h"

#include <cstdint>

struct ReaderRecord;

struct ticket_hooks {
    // A ticket was scanned and validated (granted or refused) at the reader.
    void (*ticket_scanned)(const ReaderRecord &reader, const TicketRecord &ticket);
    // May the printer print a ticket now; false: a scenario vetoed it.
    bool (*print_allowed)(std::int64_t printer);
    // A print for the plate on the printer at the passage that prints this
    // template: 1 printed or queued, 0 failed, -1 no such printer.
    int (*print_at_passage)(std::int64_t passage, std::int64_t template_id, const char *plate);
};

void tickets_set_hooks(const ticket_hooks &hooks);
ticket_hooks tickets_current_hooks();
