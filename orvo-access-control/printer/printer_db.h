#pragma once

// Printer rows and their volatile state.
#include "printer_records.h"

#include "db/page_builder.h"
#include "db/statement.h"

#include <cstdint>
#include <string>
#include <vector>

bool db_printer_create(PrinterRecord &printer);
bool db_printer_update(const PrinterRecord &printer);
// The row and its volatile state.
bool db_printer_delete(std::int64_t id);
bool db_printer_delete_list(const std::vector<std::int64_t> &ids);
// An unknown id gives a record with id 0.
bool db_printer_get(std::int64_t id, PrinterRecord &printer);
bool db_printer_get_all(const DbSink<PrinterRecord> &sink);
bool db_printer_search(const std::string &searchstring, const DbSink<PrinterRecord> &sink);
DbPage db_printer_page(const PageRequest &request, const DbSink<PrinterRecord> &sink, std::int64_t &page_count);

// The printers of a module whose print or condition input is the connection.
bool db_printer_on_print_input(const std::string &moduleid, std::int64_t connection,
                               std::vector<PrinterRecord> &printers);
bool db_printer_on_condition_input(const std::string &moduleid, std::int64_t connection,
                                   std::vector<PrinterRecord> &printers);
// The printers at a passage that print the template.
bool db_printer_at_passage(std::int64_t passage, std::int64_t template_id, std::vector<PrinterRecord> &printers);

// Replicated, and only when the value changes, so that an unchanged state
// makes no traffic between modules.
bool db_printer_set_paper_low(std::int64_t id, bool paper_low);
bool db_printer_set_fault(std::int64_t id, bool fault);
// memdb.printer_state, local.
bool db_printer_store_state(const PrinterRecord &printer);
bool db_printer_clear_condition_flags(std::int64_t condition_input);
