/*
 * Stores I/O connections and joins each one with its last state. The configuration lives in
 * io_connection, while the state sits in memdb.io_connection_state and is written with
 * write_local, apart from the ordinary writes. Reads bring the two together through one LEFT JOIN
 * and parse_connection. Deleting also cleans up rows in other tables that refer to the connection,
 * and which ones depends on its type.
 */
#include "io_connection_db.h"

#include "entity_common.h"

#include <libmdbp/uid.h>

namespace {

// Positions 0 to 9 must follow the select list in kParts. The last one comes from the joined state
// table, the others from io_connection.
bool parse_connection(mdbp_row *row, IoConnectionRecord &c) {
    c.id = mdbp_sql_column_uid(row, 0);
    c.moduleid = db_column_text(row, 1, kDbModuleIdMax);
    c.io = mdbp_sql_column_int(row, 2);
    c.pulse_time = mdbp_sql_column_int(row, 3);
    c.type = mdbp_sql_column_int(row, 4);
    c.name = db_column_text(row, 5, kDbNameMax);
    c.schedule = mdbp_sql_column_uid(row, 6);
    c.schedule_action = mdbp_sql_column_int(row, 7);
    c.display_on_control_page = mdbp_sql_column_int(row, 8) != 0;
    c.state = mdbp_sql_column_int(row, 9) != 0;
    return true;
}

// Shared by the page query and the plain reads, as both select the state column and would fail
// without the joined table. LEFT JOIN keeps connections that have no state row yet.
#define IO_STATE_JOIN                                                                                                \
    "LEFT JOIN memdb.io_connection_state ON memdb.io_connection_state.io_connection = io_connection.id"

// The alias makes "state" the one name by which that column can be sorted.
const DbQueryParts kParts{
    {{"io_connection.id"},
     {"io_connection.moduleid"},
     {"io_connection.io"},
     {"io_connection.pulse_time"},
     {"io_connection.type"},
     {"io_connection.name"},
     {"io_connection.schedule"},
     {"io_connection.schedule_action"},
     {"io_connection.display_on_control_page"},
     {"memdb.io_connection_state.state", "state"}},
    "FROM io_connection " IO_STATE_JOIN,
    "GROUP BY io_connection.id",
    "SELECT COUNT(DISTINCT io_connection.id)",
    "io_connection.moduleid name",
};

const DbEntity<IoConnectionRecord> kConnection{kParts, "FROM io_connection " IO_STATE_JOIN, "io_connection.id",
                                               "SELECT COUNT(*) FROM io_connection", parse_connection};

// The trigger_source test is needed beside the id, so that scenarios with the same trigger_id but
// another kind of source are kept.
constexpr const char *kOutputCascade[] = {
    "DELETE FROM scenario WHERE trigger_source IN (12, 13, 14) AND trigger_id = ?",
};
// Readers and printers outlive the input: only their reference is set back to 0.
constexpr const char *kInputCascade[] = {
    "DELETE FROM scenario WHERE trigger_source IN (7, 8, 9) AND trigger_id = ?",
    "UPDATE reader SET arm_input = 0 WHERE arm_input = ?",
    "UPDATE reader SET scan_allowed_input = 0 WHERE scan_allowed_input = ?",
    "UPDATE printer SET print_input = 0 WHERE print_input = ?",
    "UPDATE printer SET condition_input = 0 WHERE condition_input = ?",
};

// Type 1 is an output; any other value takes the input path. Each cascade statement must have the
// connection id as its only placeholder.
void add_delete(DbTransaction &transaction, const IoConnectionRecord &connection) {
    if (connection.type == 1)
        for (const char *sql : kOutputCascade)
            transaction.add(sql).bind_uid(1, connection.id);
    else
        for (const char *sql : kInputCascade)
            transaction.add(sql).bind_uid(1, connection.id);
    transaction.add("DELETE FROM io_connection WHERE id = ?").bind_uid(1, connection.id);
}

// Takes eight placeholders from first on: 2 to 9 in the insert, after the id, and 1 to 8 in the
// update, before it. The state is not among them, since db_io_connection_set_state writes it
// separately.
void bind_columns(DbBinder &b, const IoConnectionRecord &c, int first) {
    b.bind_text(first, c.name)
        .bind_text(first + 1, c.moduleid)
        .bind_int(first + 2, c.io)
        .bind_int(first + 3, c.pulse_time)
        .bind_int(first + 4, c.type)
        .bind_uid(first + 5, c.schedule)
        .bind_int(first + 6, c.schedule_action)
        .bind_int(first + 7, c.display_on_control_page ? 1 : 0);
}

bool list_where(const char *where, const DbBindFn &bind, const DbSink<IoConnectionRecord> &sink) {
    return db_entity_list(kConnection, where, bind, sink);
}

} // namespace

const DbQueryParts &db_io_connection_query_parts() { return kParts; }

bool db_io_connection_create(IoConnectionRecord &connection) {
    connection.id = mdbp_uid_generate();
    DbStatement statement("INSERT INTO io_connection (id, name, moduleid, io, pulse_time, type, schedule, "
                          "schedule_action, display_on_control_page) VALUES (?,?,?,?,?,?,?,?,?)");
    statement.bind_uid(1, connection.id);
    bind_columns(statement, connection, 2);
    return statement.run();
}

bool db_io_connection_update(const IoConnectionRecord &connection) {
    DbStatement statement("UPDATE io_connection SET name = ?, moduleid = ?, io = ?, pulse_time = ?, type = ?, "
                          "schedule = ?, schedule_action = ?, display_on_control_page = ? WHERE id = ?");
    bind_columns(statement, connection, 1);
    statement.bind_uid(9, connection.id);
    return statement.run();
}

bool db_io_connection_delete(std::int64_t id) { return db_io_connection_delete_list({id}); }

bool db_io_connection_delete_list(const std::vector<std::int64_t> &ids) {
    // The cascade depends on the kind, so every connection is read first.
    DbTransaction transaction;
    std::vector<std::int64_t> found;
    for (std::int64_t id : ids) {
        IoConnectionRecord connection;
        // A failed read returns before the transaction runs, so no connection of the list is
        // deleted.
        if (!db_io_connection_get(id, connection))
            return false;
        // A record that does not carry the requested id was not found and is skipped. Id 0 needs
        // its own test, as it would equal the id of an empty record.
        if (connection.id != id || id == 0)
            continue;
        add_delete(transaction, connection);
        found.push_back(id);
    }
    // The state rows go only after this has succeeded, so a failed transaction leaves them in
    // place.
    if (!transaction.run())
        return false;
    bool ok = true;
    for (std::int64_t id : found) {
        DbStatement statement("DELETE FROM memdb.io_connection_state WHERE io_connection = ?");
        statement.bind_uid(1, id);
        // write_local comes before && ok so that it still runs for the remaining ids after one has
        // failed. A false result here means a state row may be left over, while the connections
        // themselves are already deleted.
        ok = statement.write_local() && ok;
    }
    return ok;
}

bool db_io_connection_get(std::int64_t id, IoConnectionRecord &connection) {
    return db_entity_get(kConnection, id, connection);
}

bool db_io_connection_get_all(const DbSink<IoConnectionRecord> &sink) { return db_entity_get_all(kConnection, sink); }

// Counts io_connection without the state join, which adds no connections.
bool db_io_connection_count(std::int64_t &count) { return db_count(kConnection.count_sql, count); }

bool db_io_connection_search(const std::string &searchstring, const DbSink<IoConnectionRecord> &sink) {
    return db_entity_search(kConnection, searchstring, sink);
}

DbPage db_io_connection_page(const PageRequest &request, const DbSink<IoConnectionRecord> &sink,
                             std::int64_t &page_count) {
    return db_entity_page(kConnection, request, sink, page_count);
}

bool db_io_connection_list_of_module(const std::string &moduleid, const DbSink<IoConnectionRecord> &sink) {
    return list_where("WHERE io_connection.moduleid = ?", [&](DbBinder &b) { b.bind_text(1, moduleid); }, sink);
}

bool db_io_connection_list_of_other_modules(const std::string &moduleid, const DbSink<IoConnectionRecord> &sink) {
    return list_where("WHERE io_connection.moduleid != ?", [&](DbBinder &b) { b.bind_text(1, moduleid); }, sink);
}

// A schedule of 0 means that the output has none.
bool db_io_connection_list_scheduled_outputs(const std::string &moduleid, const DbSink<IoConnectionRecord> &sink) {
    return list_where(
        "WHERE io_connection.moduleid = ? AND io_connection.type = 1 AND io_connection.schedule != 0",
        [&](DbBinder &b) { b.bind_text(1, moduleid); }, sink);
}

// Passing 0 as schedule would select the outputs without a schedule.
bool db_io_connection_list_outputs_of_schedule(const std::string &moduleid, std::int64_t schedule,
                                               const DbSink<IoConnectionRecord> &sink) {
    return list_where(
        "WHERE io_connection.moduleid = ? AND io_connection.type = 1 AND io_connection.schedule = ?",
        [&](DbBinder &b) { b.bind_text(1, moduleid).bind_uid(2, schedule); }, sink);
}

bool db_io_connection_find(const std::string &moduleid, std::int32_t type, std::int32_t io,
                           IoConnectionRecord &connection) {
    return db_entity_get_where(
        kConnection, "WHERE io_connection.moduleid = ? AND io_connection.type = ? AND io_connection.io = ?",
        [&](DbBinder &b) { b.bind_text(1, moduleid).bind_int(2, type).bind_int(3, io); }, connection);
}

// REPLACE covers both the first state and later changes, given one row per connection. The id is
// not checked against io_connection.
bool db_io_connection_set_state(std::int64_t id, bool state) {
    DbStatement statement("REPLACE INTO memdb.io_connection_state (io_connection, state) VALUES (?,?)");
    statement.bind_uid(1, id).bind_int(2, state ? 1 : 0);
    return statement.write_local();
}
