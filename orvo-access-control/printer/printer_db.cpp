/*
 * Stores printers in two places: the configured row in the printer table and its run-time state in
 * memdb.printer_state, which are joined into one PrinterRecord on reading. The reads go through
 * the shared entity helpers, driven by one description of columns, joins and search fields, and
 * parse_printer turns each row into a record. Configuration, paper and fault changes are written
 * with run() and reach the other modules, while the run-time state is written with write_local()
 * and stays on this one. A printer without a state row is normal and reads as idle and never
 * printed.
 */
#include "printer_db.h"

#include "db/entity_common.h"
#include "db/records.h"

#include <libmdbp/uid.h>

namespace {

// The indexes are positions in the column list of kParts: 0 is printer.id, 14 the delay and 17 to
// 19 the joined state. A column inserted in the middle of that list shifts the ones after it, so
// both places must be changed together.
bool parse_printer(mdbp_row *row, PrinterRecord &p) {
    p.id = mdbp_sql_column_uid(row, 0);
    p.fallback_device = mdbp_sql_column_uid(row, 1);
    p.name = db_column_text(row, 2, kDbNameMax);
    p.moduleid = db_column_text(row, 3, kDbModuleIdMax);
    p.connection_type = mdbp_sql_column_int(row, 4);
    p.driver = mdbp_sql_column_int(row, 5);
    p.address = db_column_text(row, 6, kPrinterAddressMax);
    p.template_id = mdbp_sql_column_uid(row, 7);
    p.print_input = mdbp_sql_column_uid(row, 8);
    p.condition_input = mdbp_sql_column_uid(row, 9);
    p.passage = mdbp_sql_column_uid(row, 10);
    p.zone = mdbp_sql_column_uid(row, 11);
    p.retract_time = mdbp_sql_column_int(row, 12);
    p.one_ticket_per_condition = mdbp_sql_column_int(row, 13) != 0;
    p.delay_between_prints = mdbp_sql_column_int64(row, 14);
    p.paper_low = mdbp_sql_column_int(row, 15) != 0;
    p.fault = mdbp_sql_column_int(row, 16) != 0;
    p.last_print_time = mdbp_sql_column_int64(row, 17);
    p.busy = mdbp_sql_column_int(row, 18) != 0;
    p.printed_during_condition_input = mdbp_sql_column_int(row, 19) != 0;
    return true;
}

// A left join, so that a printer that has no state row yet is still found.
#define PRINTER_STATE_JOIN "LEFT JOIN memdb.printer_state ON memdb.printer_state.printer = printer.id"

// IFNULL turns the NULLs of a missing state row into 0. No selected column comes from passage or
// zone; they are joined so that the search fields at the end can name passage.name and zone.name.
// Grouping by printer.id and counting distinct ids keep one result per printer whatever the joins
// yield.
const DbQueryParts kParts{
    {{"printer.id"},
     {"printer.fallback_device"},
     {"printer.name"},
     {"printer.moduleid"},
     {"printer.connection_type"},
     {"printer.driver"},
     {"printer.address"},
     {"printer.template"},
     {"printer.print_input"},
     {"printer.condition_input"},
     {"printer.passage"},
     {"printer.zone"},
     {"printer.retract_time"},
     {"printer.one_ticket_per_condition"},
     {"printer.delay_between_prints"},
     {"printer.paper_low"},
     {"printer.fault"},
     {"IFNULL(memdb.printer_state.last_print_time, 0)", "last_print_time"},
     {"IFNULL(memdb.printer_state.busy, 0)", "busy"},
     {"IFNULL(memdb.printer_state.printed_during_condition_input, 0)", "printed_during_condition_input"}},
    "FROM printer " PRINTER_STATE_JOIN
    " LEFT JOIN passage ON passage.id = printer.passage LEFT JOIN zone ON zone.id = printer.zone",
    "GROUP BY printer.id",
    "SELECT COUNT(DISTINCT printer.id)",
    "printer.name printer.moduleid passage.name zone.name",
};

// The shorter FROM keeps the state join because parse_printer reads those columns, but drops
// passage and zone. Conditions given to list_where should therefore name only printer and state
// columns.
const DbEntity<PrinterRecord> kPrinter{kParts, "FROM printer " PRINTER_STATE_JOIN, "printer.id",
                                       "SELECT COUNT(*) FROM printer", parse_printer};

// Binds the 14 configurable columns in the order in which both the INSERT and the UPDATE list
// them, with first as the placeholder number of fallback_device. The insert passes 2, as its id
// takes placeholder 1, and fills 2 to 15; the update passes 1, fills 1 to 14 and leaves 15 for the
// id. paper_low and fault are not among them, so saving a configuration does not overwrite what
// the printer reported.
void bind_columns(DbBinder &b, const PrinterRecord &p, int first) {
    b.bind_uid(first, p.fallback_device)
        .bind_text(first + 1, p.name)
        .bind_text(first + 2, p.moduleid)
        .bind_int(first + 3, p.connection_type)
        .bind_int(first + 4, p.driver)
        .bind_text(first + 5, p.address)
        .bind_uid(first + 6, p.template_id)
        .bind_uid(first + 7, p.print_input)
        .bind_uid(first + 8, p.condition_input)
        .bind_uid(first + 9, p.passage)
        .bind_uid(first + 10, p.zone)
        .bind_int(first + 11, p.retract_time)
        .bind_int(first + 12, p.one_ticket_per_condition ? 1 : 0)
        .bind_int64(first + 13, p.delay_between_prints);
}

constexpr const char *kDelete = "DELETE FROM printer WHERE id = ?";
constexpr const char *kDeleteState = "DELETE FROM memdb.printer_state WHERE printer = ?";

// Written locally, since the state table is not shared between modules.
bool delete_state(std::int64_t id) {
    DbStatement statement(kDeleteState);
    statement.bind_uid(1, id);
    return statement.write_local();
}

// Clears the vector first, so a reused one holds only the rows of this query, also when the query
// fails. The where text is passed on whole and may end in an ORDER BY.
bool list_where(const char *where, const DbBindFn &bind, std::vector<PrinterRecord> &printers) {
    printers.clear();
    return db_entity_list(kPrinter, where, bind, db_collect(printers));
}

// Expects the placeholders in the order new value, id, old value. Setting true binds 1, the id and
// 0, so the row matches only while the column still holds 0, and a repeated report touches no row.
bool set_changed(const char *sql, std::int64_t id, bool value) {
    DbStatement statement(sql);
    statement.bind_int(1, value ? 1 : 0).bind_uid(2, id).bind_int(3, value ? 0 : 1);
    return statement.run();
}

} // namespace

// The generated id is put into the caller's record before the insert runs, so it is set there even
// when the insert fails; go by the result.
bool db_printer_create(PrinterRecord &printer) {
    printer.id = mdbp_uid_generate();
    DbStatement statement("INSERT INTO printer (id, fallback_device, name, moduleid, connection_type, driver, "
                          "address, template, print_input, condition_input, passage, zone, retract_time, "
                          "one_ticket_per_condition, delay_between_prints) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    statement.bind_uid(1, printer.id);
    bind_columns(statement, printer, 2);
    return statement.run();
}

// Overwrites all the configurable columns, so the record must be complete and not hold just the
// changed fields.
bool db_printer_update(const PrinterRecord &printer) {
    DbStatement statement("UPDATE printer SET fallback_device = ?, name = ?, moduleid = ?, connection_type = ?, "
                          "driver = ?, address = ?, template = ?, print_input = ?, condition_input = ?, "
                          "passage = ?, zone = ?, retract_time = ?, one_ticket_per_condition = ?, "
                          "delay_between_prints = ? WHERE id = ?");
    bind_columns(statement, printer, 1);
    statement.bind_uid(15, printer.id);
    return statement.run();
}

// The state row is removed only after the printer row was deleted; a failed delete leaves the
// state in place.
bool db_printer_delete(std::int64_t id) { return db_run_with_id(kDelete, id) && delete_state(id); }

bool db_printer_delete_list(const std::vector<std::int64_t> &ids) {
    if (!db_run_for_ids({kDelete}, ids))
        return false;
    bool ok = true;
    // delete_state stands before ok in the condition so that one failure does not skip the
    // remaining ids. The result is still false if one of them failed.
    for (std::int64_t id : ids)
        ok = delete_state(id) && ok;
    return ok;
}

bool db_printer_get(std::int64_t id, PrinterRecord &printer) { return db_entity_get(kPrinter, id, printer); }

bool db_printer_get_all(const DbSink<PrinterRecord> &sink) { return db_entity_get_all(kPrinter, sink); }

bool db_printer_search(const std::string &searchstring, const DbSink<PrinterRecord> &sink) {
    return db_entity_search(kPrinter, searchstring, sink);
}

DbPage db_printer_page(const PageRequest &request, const DbSink<PrinterRecord> &sink, std::int64_t &page_count) {
    return db_entity_page(kPrinter, request, sink, page_count);
}

bool db_printer_on_print_input(const std::string &moduleid, std::int64_t connection,
                               std::vector<PrinterRecord> &printers) {
    return list_where(
        "WHERE printer.moduleid = ? AND printer.print_input = ?",
        [&](DbBinder &b) { b.bind_text(1, moduleid).bind_uid(2, connection); }, printers);
}

bool db_printer_on_condition_input(const std::string &moduleid, std::int64_t connection,
                                   std::vector<PrinterRecord> &printers) {
    return list_where(
        "WHERE printer.moduleid = ? AND printer.condition_input = ?",
        [&](DbBinder &b) { b.bind_text(1, moduleid).bind_uid(2, connection); }, printers);
}

// Ordering by rowid gives callers the same sequence of printers each time instead of whatever
// order the query plan yields.
bool db_printer_at_passage(std::int64_t passage, std::int64_t template_id, std::vector<PrinterRecord> &printers) {
    return list_where(
        "WHERE printer.passage = ? AND printer.template = ? ORDER BY printer.rowid",
        [&](DbBinder &b) { b.bind_uid(1, passage).bind_uid(2, template_id); }, printers);
}

bool db_printer_set_paper_low(std::int64_t id, bool paper_low) {
    return set_changed("UPDATE printer SET paper_low = ? WHERE id = ? AND paper_low = ?", id, paper_low);
}

bool db_printer_set_fault(std::int64_t id, bool fault) {
    return set_changed("UPDATE printer SET fault = ? WHERE id = ? AND fault = ?", id, fault);
}

// Writes the three state values together, so the record must carry the current value of those the
// caller does not mean to change.
bool db_printer_store_state(const PrinterRecord &printer) {
    DbStatement statement("REPLACE INTO memdb.printer_state (printer, last_print_time, busy, "
                          "printed_during_condition_input) VALUES (?,?,?,?)");
    statement.bind_uid(1, printer.id)
        .bind_int64(2, printer.last_print_time)
        .bind_int(3, printer.busy ? 1 : 0)
        .bind_int(4, printer.printed_during_condition_input ? 1 : 0);
    return statement.write_local();
}

// Printers are matched by their configured condition input. Those without a state row need no
// update, because their flag already reads as 0.
bool db_printer_clear_condition_flags(std::int64_t condition_input) {
    DbStatement statement("UPDATE memdb.printer_state SET printed_during_condition_input = 0 WHERE printer IN "
                          "(SELECT id FROM printer WHERE condition_input = ?)");
    statement.bind_uid(1, condition_input);
    return statement.write_local();
}
