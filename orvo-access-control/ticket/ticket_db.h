#pragma once

// Ticket templates with their allowed zone and passage lists, tickets (each
// read with its template) and the ticket settings. Failures are logged by
// the statement layer and answered false.
#include "ticket_records.h"

#include "db/page_builder.h"
#include "db/statement.h"

#include <cstdint>
#include <string>
#include <vector>

// The template and its lists in one transaction; create gives it a new id.
bool db_ticket_template_create(TicketTemplateRecord &tpl);
bool db_ticket_template_update(const TicketTemplateRecord &tpl);
bool db_ticket_template_delete(std::int64_t id);
bool db_ticket_template_delete_list(const std::vector<std::int64_t> &ids);
// An unknown id reads as a record with id 0.
bool db_ticket_template_get(std::int64_t id, TicketTemplateRecord &tpl);
bool db_ticket_template_get_all(const DbSink<TicketTemplateRecord> &sink);
// The templates of one type, in the order they were stored.
bool db_ticket_template_get_by_type(std::int32_t type, const DbSink<TicketTemplateRecord> &sink);
bool db_ticket_template_count(std::int64_t &count);
bool db_ticket_template_search(const std::string &searchstring, const DbSink<TicketTemplateRecord> &sink);
DbPage db_ticket_template_page(const PageRequest &request, const DbSink<TicketTemplateRecord> &sink,
                               std::int64_t &page_count);

// Inserts the ticket with the id it holds.
bool db_ticket_insert(const TicketRecord &ticket);
bool db_ticket_get(std::int64_t id, TicketRecord &ticket);
bool db_ticket_get_all(const DbSink<TicketRecord> &sink);
bool db_ticket_count(std::int64_t &count);
bool db_ticket_search(const std::string &searchstring, const DbSink<TicketRecord> &sink);
DbPage db_ticket_page(const PageRequest &request, const DbSink<TicketRecord> &sink, std::int64_t &page_count);
bool db_ticket_delete(std::int64_t id);
bool db_ticket_delete_list(const std::vector<std::int64_t> &ids);
bool db_ticket_delete_all();
bool db_ticket_delete_created_before(std::int64_t instant);
// The state column and the time of the change.
bool db_ticket_set_state(std::int64_t id, std::int64_t state, std::int64_t now);
bool db_ticket_set_credits(std::int64_t id, double credits);

// Plate tickets of a template. Ties between equal plates are broken by
// rowid, so every module picks the same ticket.
bool db_ticket_get_by_plate(std::int64_t template_id, const std::string &plate, TicketRecord &ticket);
struct TicketPlate {
    std::int64_t id = 0;
    std::string plate;
};
// Every non-empty plate of the template, by rowid.
bool db_ticket_plates(std::int64_t template_id, std::vector<TicketPlate> &plates);
// Valid-from and last-state-change of the tickets, in one transaction.
bool db_ticket_set_times(const std::vector<std::int64_t> &ids, std::int64_t valid_from, std::int64_t last_change);

bool db_ticket_config_get(TicketConfigRecord &config);
bool db_ticket_config_update(const TicketConfigRecord &config);
