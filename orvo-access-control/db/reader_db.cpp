/*
 * Reads and writes code readers and the last scan seen at each. The settings live in the reader
 * table, while the last scan is a separate local row that reads join in, so one record carries
 * both and saving the settings leaves the scan alone. Columns and values are tied by position
 * only, with one binding function serving insert and update. A reader is written on its own or
 * added to a caller's transaction, as saving a passage does.
 */
#include "reader_db.h"

#include "entity_common.h"

#include <libmdbp/uid.h>

namespace {

// Positions follow the select list in kParts, counted from 0. Columns 15 to 18 come from the
// joined scan row, the others from the reader table.
bool parse_reader(mdbp_row *row, ReaderRecord &reader) {
    reader.id = mdbp_sql_column_uid(row, 0);
    reader.name = db_column_text(row, 1, kDbNameMax);
    reader.moduleid = db_column_text(row, 2, kDbModuleIdMax);
    reader.passage = mdbp_sql_column_uid(row, 3);
    reader.zone = mdbp_sql_column_uid(row, 4);
    reader.type = mdbp_sql_column_int(row, 5);
    reader.connection = mdbp_sql_column_int(row, 6);
    reader.port = mdbp_sql_column_int(row, 7);
    reader.address = db_column_text(row, 8, kDbReaderAddressMax);
    reader.baudrate = mdbp_sql_column_int(row, 9);
    reader.arm_input = mdbp_sql_column_uid(row, 10);
    reader.disarm_after_scan = mdbp_sql_column_int(row, 11) != 0;
    reader.scan_allowed_input = mdbp_sql_column_uid(row, 12);
    reader.enable_buzzer = mdbp_sql_column_int(row, 13) != 0;
    reader.ticket_template = mdbp_sql_column_uid(row, 14);
    reader.last_scan_time = mdbp_sql_column_int64(row, 15);
    reader.last_scan_type = mdbp_sql_column_int(row, 16);
    reader.last_scan_code = db_column_text(row, 17, kDbReaderCodeMax);
    reader.last_scan_car_id = db_column_text(row, 18, kDbNameMax);
    return true;
}

// A left join, so a reader without a scan row still appears in the results.
#define READER_SCAN_JOIN "LEFT JOIN memdb.reader_last_scanned_code ON memdb.reader_last_scanned_code.reader = reader.id"

const DbQueryParts kParts{
    {{"reader.id"},
     {"reader.name"},
     {"reader.moduleid"},
     {"reader.passage"},
     {"reader.zone"},
     {"reader.type"},
     {"reader.connection"},
     {"reader.port"},
     {"reader.address"},
     {"reader.baudrate"},
     {"reader.arm_input"},
     {"reader.disarm_after_scan"},
     {"reader.scan_allowed_input"},
     {"reader.enable_buzzer"},
     {"reader.ticket_template"},
     {"memdb.reader_last_scanned_code.timestamp", "last_scan_time"},
     {"memdb.reader_last_scanned_code.code_type", "last_scan_type"},
     {"memdb.reader_last_scanned_code.code", "last_scan_code"},
     {"memdb.reader_last_scanned_code.car_id", "last_scan_car_id"}},
    "FROM reader " READER_SCAN_JOIN
    " LEFT JOIN zone ON zone.id = reader.zone LEFT JOIN passage ON passage.id = reader.passage",
    "GROUP BY reader.id",
    "SELECT COUNT(DISTINCT reader.id)",
    "reader.name reader.moduleid zone.name passage.name reader.address memdb.reader_last_scanned_code.code",
};

// This FROM leaves out zone and passage, which the parts above join only to search by their names;
// parse_reader takes nothing from them.
const DbEntity<ReaderRecord> kReader{kParts, "FROM reader " READER_SCAN_JOIN, "reader.id",
                                     "SELECT COUNT(*) FROM reader", parse_reader};

// Fifteen columns, id first. The last_scan fields are absent because db_reader_set_last_scan
// writes them to memdb.
constexpr const char *kInsert =
    "INSERT INTO reader (id, name, moduleid, passage, zone, type, connection, port, address, baudrate, arm_input, "
    "disarm_after_scan, scan_allowed_input, enable_buzzer, ticket_template) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char *kUpdate =
    "UPDATE reader SET name = ?, moduleid = ?, passage = ?, zone = ?, type = ?, connection = ?, port = ?, "
    "address = ?, baudrate = ?, arm_input = ?, disarm_after_scan = ?, scan_allowed_input = ?, enable_buzzer = ?, "
    "ticket_template = ? WHERE id = ?";

// The columns after id, from position first on.
void bind_columns(DbBinder &b, const ReaderRecord &reader, int first) {
    // Fills 14 positions in the order shared by kInsert and kUpdate. An insert starts at 2, after
    // the id, and ends at 15. An update starts at 1 and ends at 14, which leaves 15 for the id in
    // the WHERE clause.
    b.bind_text(first, reader.name)
        .bind_text(first + 1, reader.moduleid)
        .bind_uid(first + 2, reader.passage)
        .bind_uid(first + 3, reader.zone)
        .bind_int(first + 4, reader.type)
        .bind_int(first + 5, reader.connection)
        .bind_int(first + 6, reader.port)
        .bind_text(first + 7, reader.address)
        .bind_int(first + 8, reader.baudrate)
        .bind_uid(first + 9, reader.arm_input)
        .bind_int(first + 10, reader.disarm_after_scan ? 1 : 0)
        .bind_uid(first + 11, reader.scan_allowed_input)
        .bind_int(first + 12, reader.enable_buzzer ? 1 : 0)
        .bind_uid(first + 13, reader.ticket_template);
}

bool delete_scan_row(std::int64_t id) {
    DbStatement statement("DELETE FROM memdb.reader_last_scanned_code WHERE reader = ?");
    statement.bind_uid(1, id);
    return statement.write_local();
}

} // namespace

const DbQueryParts &db_reader_query_parts() { return kParts; }

bool db_reader_create(ReaderRecord &reader) {
    // An id set by the caller is replaced, and the new one stays in the record even if the insert
    // fails.
    reader.id = mdbp_uid_generate();
    DbStatement statement(kInsert);
    statement.bind_uid(1, reader.id);
    bind_columns(statement, reader, 2);
    return statement.run();
}

bool db_reader_update(const ReaderRecord &reader) {
    DbStatement statement(kUpdate);
    bind_columns(statement, reader, 1);
    statement.bind_uid(15, reader.id);
    return statement.run();
}

bool db_reader_delete(std::int64_t id) {
    // The scan row is touched only once the reader itself is deleted. If removing that row fails,
    // the result is false although the reader is gone.
    return db_run_with_id("DELETE FROM reader WHERE id = ?", id) && delete_scan_row(id);
}

bool db_reader_get(std::int64_t id, ReaderRecord &reader) { return db_entity_get(kReader, id, reader); }

bool db_reader_get_all(const DbSink<ReaderRecord> &sink) { return db_entity_get_all(kReader, sink); }

bool db_reader_count(std::int64_t &count) { return db_count(kReader.count_sql, count); }

bool db_reader_search(const std::string &searchstring, const DbSink<ReaderRecord> &sink) {
    return db_entity_search(kReader, searchstring, sink);
}

DbPage db_reader_page(const PageRequest &request, const DbSink<ReaderRecord> &sink, std::int64_t &page_count) {
    return db_entity_page(kReader, request, sink, page_count);
}

bool db_reader_list_of_passage(std::int64_t passage, const DbSink<ReaderRecord> &sink) {
    // Sorting by name also fixes the order of the readers inside a passage record, which is filled
    // through this call.
    return db_entity_list(
        kReader, "WHERE reader.passage = ? ORDER BY reader.name", [passage](DbBinder &b) { b.bind_uid(1, passage); },
        sink);
}

bool db_reader_list_of_module(const std::string &moduleid, const DbSink<ReaderRecord> &sink) {
    return db_entity_list(
        kReader, "WHERE reader.moduleid = ?", [&](DbBinder &b) { b.bind_text(1, moduleid); }, sink);
}

bool db_reader_list_by_arm_input(const std::string &moduleid, std::int64_t connection,
                                 const DbSink<ReaderRecord> &sink) {
    // connection is compared with arm_input, not with the reader's own connection column. The
    // module must match as well, so a reader of another module with the same value is not listed.
    return db_entity_list(
        kReader, "WHERE reader.moduleid = ? AND reader.arm_input = ?",
        [&](DbBinder &b) { b.bind_text(1, moduleid).bind_uid(2, connection); }, sink);
}

bool db_reader_list_by_scan_allowed_input(const std::string &moduleid, std::int64_t connection,
                                          const DbSink<ReaderRecord> &sink) {
    return db_entity_list(
        kReader, "WHERE reader.moduleid = ? AND reader.scan_allowed_input = ?",
        [&](DbBinder &b) { b.bind_text(1, moduleid).bind_uid(2, connection); }, sink);
}

bool db_reader_get_on_module(std::int64_t id, const std::string &moduleid, ReaderRecord &reader) {
    return db_entity_get_where(
        kReader, "WHERE reader.id = ? AND reader.moduleid = ?",
        [&](DbBinder &b) { b.bind_uid(1, id).bind_text(2, moduleid); }, reader);
}

void db_reader_add_write(DbTransaction &transaction, ReaderRecord &reader) {
    // Nothing is written until the caller runs the transaction, yet the new id is set in the
    // record at once. Adding the same record again therefore queues an update after the insert,
    // not a second insert.
    if (reader.id == 0) {
        reader.id = mdbp_uid_generate();
        auto entry = transaction.add(kInsert);
        entry.bind_uid(1, reader.id);
        bind_columns(entry, reader, 2);
        return;
    }
    auto entry = transaction.add(kUpdate);
    bind_columns(entry, reader, 1);
    entry.bind_uid(15, reader.id);
}

bool db_reader_set_last_scan(std::int64_t reader, std::int64_t timestamp, std::int32_t code_type,
                             const std::string &code, const std::string &car_id) {
    // The whole row is rewritten, so the four values after the reader id should all belong to the
    // same scan.
    DbStatement statement(
        "REPLACE INTO memdb.reader_last_scanned_code (reader, timestamp, code_type, code, car_id) VALUES (?,?,?,?,?)");
    statement.bind_uid(1, reader).bind_int64(2, timestamp).bind_int(3, code_type).bind_text(4, code).bind_text(5,
                                                                                                            car_id);
    return statement.write_local();
}

bool db_reader_ticket_template_has_type(std::int64_t id, std::int32_t type, bool &matches) {
    std::int64_t found = 0;
    // COUNT gives a row even when nothing fits, so an unknown id or another type yields 0: matches
    // becomes false and the call still succeeds. If the query fails, matches is left untouched.
    if (!db_read_int64(
            "SELECT COUNT(*) FROM ticket_template WHERE id = ? AND type = ?",
            [&](DbBinder &b) { b.bind_uid(1, id).bind_int(2, type); }, found))
        return false;
    matches = found > 0;
    return true;
}
