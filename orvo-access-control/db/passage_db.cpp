#include "passage_db.h"

#include "entity_common.h"
#include "reader_db.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Takes five neighbouring columns from position first on. With first = 7 the second zone fills
// positions 7 to 11, so direction follows at 12.
void parse_zone(mdbp_row *row, int first, ZoneRecord &zone) {
    zone.id = mdbp_sql_column_uid(row, first);
    zone.name = db_column_text(row, first + 1, kDbNameMax);
    zone.max_users = mdbp_sql_column_int(row, first + 2);
    zone.population = mdbp_sql_column_int64(row, first + 3);
    zone.population_offset = mdbp_sql_column_int(row, first + 4);
}

void parse_output(mdbp_row *row, int first, PassageOutput &output) {
    output.moduleid = db_column_text(row, first, kDbModuleIdMax);
    output.io = mdbp_sql_column_int(row, first + 1);
    output.time = mdbp_sql_column_int(row, first + 2);
}

void parse_input(mdbp_row *row, int first, PassageInput &input) {
    input.moduleid = db_column_text(row, first, kDbModuleIdMax);
    input.io = mdbp_sql_column_int(row, first + 1);
}

// Positions count from 0 and follow the select list in kParts, so a column added or moved there
// means renumbering here. Outputs take three columns each from 18 on, inputs two each from 30 on,
// and the last one read is 35. The readers are not part of the row.
bool parse_passage(mdbp_row *row, PassageRecord &passage) {
    passage.id = mdbp_sql_column_uid(row, 0);
    passage.name = db_column_text(row, 1, kDbNameMax);
    parse_zone(row, 2, passage.zone_1);
    parse_zone(row, 7, passage.zone_2);
    passage.direction = mdbp_sql_column_int(row, 12);
    passage.type = mdbp_sql_column_int(row, 13);
    passage.activated = mdbp_sql_column_int(row, 14) != 0;
    passage.apb_active = mdbp_sql_column_int(row, 15) != 0;
    passage.state = mdbp_sql_column_int(row, 16);
    passage.obstacle_state = mdbp_sql_column_int(row, 17) != 0;
    parse_output(row, 18, passage.out_pulse);
    parse_output(row, 21, passage.out_open);
    parse_output(row, 24, passage.out_stop);
    parse_output(row, 27, passage.out_close);
    parse_input(row, 30, passage.in_opened);
    parse_input(row, 32, passage.in_closed);
    parse_input(row, 34, passage.in_obstacle);
    return true;
}

#define PASSAGE_JOINS                                                                                                \
    "LEFT JOIN memdb.passage_state ON memdb.passage_state.passage = passage.id "                                     \
    "LEFT JOIN zone AS z1 ON z1.id = passage.zone_1 LEFT JOIN zone AS z2 ON z2.id = passage.zone_2"

// parse_passage reads these by index, so their order matters. The population is counted by a
// subquery because joining user would multiply the rows of a passage by the users in its zones.
const DbQueryParts kParts{
    {{"passage.id"},
     {"passage.name"},
     {"passage.zone_1"},
     {"z1.name", "zone_1_name"},
     {"z1.max_users", "zone_1_max_users"},
     {"(SELECT COUNT(*) FROM user WHERE user.cur_position = passage.zone_1)", "zone_1_population"},
     {"z1.population_offset", "zone_1_population_offset"},
     {"passage.zone_2"},
     {"z2.name", "zone_2_name"},
     {"z2.max_users", "zone_2_max_users"},
     {"(SELECT COUNT(*) FROM user WHERE user.cur_position = passage.zone_2)", "zone_2_population"},
     {"z2.population_offset", "zone_2_population_offset"},
     {"passage.direction"},
     {"passage.type"},
     {"passage.activated"},
     {"passage.apb_active"},
     {"memdb.passage_state.state", "state"},
     {"memdb.passage_state.obstacle_state", "obstacle_state"},
     {"passage.out_pulse_moduleid"},
     {"passage.out_pulse_io"},
     {"passage.out_pulse_time"},
     {"passage.out_open_moduleid"},
     {"passage.out_open_io"},
     {"passage.out_open_time"},
     {"passage.out_stop_moduleid"},
     {"passage.out_stop_io"},
     {"passage.out_stop_time"},
     {"passage.out_close_moduleid"},
     {"passage.out_close_io"},
     {"passage.out_close_time"},
     {"passage.in_opened_moduleid"},
     {"passage.in_opened_io"},
     {"passage.in_closed_moduleid"},
     {"passage.in_closed_io"},
     {"passage.in_obstacle_moduleid"},
     {"passage.in_obstacle_io"}},
    "FROM passage " PASSAGE_JOINS,
    "GROUP BY passage.id",
    "SELECT COUNT(DISTINCT passage.id)",
    "passage.name z1.name z2.name",
};

const DbEntity<PassageRecord> kPassage{kParts, "FROM passage " PASSAGE_JOINS, "passage.id",
                                       "SELECT COUNT(*) FROM passage", parse_passage};

constexpr const char *kDelete[] = {
    "DELETE FROM passage WHERE id = ?",
    "UPDATE reader SET passage = ? WHERE passage = ?",
};

bool load_readers(PassageRecord &passage) {
    // Detached readers carry passage 0, so a query with id 0 would collect those. A record with id
    // 0 therefore succeeds with no readers added.
    if (passage.id == 0)
        return true;
    return db_reader_list_of_passage(passage.id, [&](const ReaderRecord &reader) {
        try {
            passage.readers.push_back(reader);
        } catch (const std::bad_alloc &) {
            tul_log_error("DB", "No memory for passage reader (%d): %s", ENOMEM, std::strerror(ENOMEM));
            return false;
        }
        return true;
    });
}

// The rows first, their readers afterwards, so that no read runs inside
// another one's row callback.
template <typename Read> bool read_with_readers(Read &&read, const DbSink<PassageRecord> &sink) {
    // The whole result is in memory before the first record is passed on. The loop stops at the
    // first failed reader load or refused record; passages handed over before that have already
    // reached the caller, even though the result is false.
    std::vector<PassageRecord> passages;
    if (!read(db_collect(passages)))
        return false;
    for (PassageRecord &passage : passages)
        if (!load_readers(passage) || !sink(passage))
            return false;
    return true;
}

bool list_where(const char *where, const DbBindFn &bind, const DbSink<PassageRecord> &sink) {
    return read_with_readers(
        [&](const DbSink<PassageRecord> &into) { return db_entity_list(kPassage, where, bind, into); }, sink);
}

// The columns written by create and update, from position first on.
void bind_columns(DbBinder &b, const PassageRecord &p, int first) {
    const PassageOutput *outputs[] = {&p.out_pulse, &p.out_open, &p.out_stop, &p.out_close};
    const PassageInput *inputs[] = {&p.in_opened, &p.in_closed, &p.in_obstacle};
    b.bind_text(first, p.name)
        .bind_uid(first + 1, p.zone_1.id)
        .bind_uid(first + 2, p.zone_2.id)
        .bind_int(first + 3, p.direction)
        .bind_int(first + 4, p.type)
        .bind_int(first + 5, p.apb_active ? 1 : 0);
    // The six values above take first to first + 5. For create, first is 2, so the outputs fill 8
    // to 19 and the inputs 20 to 25. For update, first is 1, which gives 7 to 18 and 19 to 24 and
    // leaves 25 for the id.
    int at = first + 6;
    for (const PassageOutput *o : outputs) {
        b.bind_text(at, o->moduleid).bind_int(at + 1, o->io).bind_int(at + 2, o->time);
        at += 3;
    }
    for (const PassageInput *i : inputs) {
        b.bind_text(at, i->moduleid).bind_int(at + 1, i->io);
        at += 2;
    }
}

// The order must match bind_columns. Names are separated by exactly a comma and one space, because
// db_passage_update cuts at the comma and skips two characters.
constexpr const char *kColumns =
    "name, zone_1, zone_2, direction, type, apb_active, out_pulse_moduleid, out_pulse_io, out_pulse_time, "
    "out_open_moduleid, out_open_io, out_open_time, out_stop_moduleid, out_stop_io, out_stop_time, "
    "out_close_moduleid, out_close_io, out_close_time, in_opened_moduleid, in_opened_io, in_closed_moduleid, "
    "in_closed_io, in_obstacle_moduleid, in_obstacle_io";
// Six single values, four outputs of three columns and three inputs of two: 6 + 12 + 6 = 24.
constexpr int kColumnCount = 24;

void add_readers(DbTransaction &transaction, PassageRecord &passage) {
    for (ReaderRecord &reader : passage.readers) {
        reader.passage = passage.id;
        db_reader_add_write(transaction, reader);
    }
}

bool drop_states(const std::vector<std::int64_t> &ids) {
    bool ok = true;
    for (std::int64_t id : ids) {
        DbStatement statement("DELETE FROM memdb.passage_state WHERE passage = ?");
        statement.bind_uid(1, id);
        // write_local stands on the left so that it runs even after an earlier failure. With the
        // operands swapped, one failed id would leave the state rows of all following ids in
        // place.
        ok = statement.write_local() && ok;
    }
    return ok;
}

// ?1 is a numbered parameter, so the module id is bound once for all four comparisons. io is not
// compared here.
constexpr const char *kOutputOnModule =
    "WHERE (passage.out_pulse_moduleid = ?1 OR passage.out_open_moduleid = ?1 OR passage.out_stop_moduleid = ?1 "
    "OR passage.out_close_moduleid = ?1)";
// The outer parentheses matter where a condition precedes this text: AND binds tighter than OR, so
// without them the activated test would cover the pulse output alone. Module and io are compared
// in pairs, so the module of one output does not match with the io of another.
#define PASSAGE_OUTPUT_IS                                                                                            \
    "((passage.out_pulse_moduleid = ?1 AND passage.out_pulse_io = ?2) OR "                                         \
    "(passage.out_open_moduleid = ?1 AND passage.out_open_io = ?2) OR "                                            \
    "(passage.out_stop_moduleid = ?1 AND passage.out_stop_io = ?2) OR "                                            \
    "(passage.out_close_moduleid = ?1 AND passage.out_close_io = ?2))"
constexpr const char *kInputIs =
    "WHERE (passage.in_opened_moduleid = ?1 AND passage.in_opened_io = ?2) OR "
    "(passage.in_closed_moduleid = ?1 AND passage.in_closed_io = ?2) OR "
    "(passage.in_obstacle_moduleid = ?1 AND passage.in_obstacle_io = ?2)";

} // namespace

const DbQueryParts &db_passage_query_parts() { return kParts; }

bool db_passage_create(PassageRecord &passage) {
    // The id is made before the insert because the readers in the same transaction refer to it. It
    // stays in the record even if the transaction fails.
    passage.id = mdbp_uid_generate();
    std::string sql = std::string("INSERT INTO passage (id, ") + kColumns + ") VALUES (?";
    for (int i = 0; i < kColumnCount; ++i)
        sql += ",?";
    sql += ")";
    DbTransaction transaction;
    auto entry = transaction.add(sql.c_str());
    entry.bind_uid(1, passage.id);
    bind_columns(entry, passage, 2);
    add_readers(transaction, passage);
    return transaction.run();
}

bool db_passage_update(PassageRecord &passage) {
    std::string sql = "UPDATE passage SET ";
    std::string columns = kColumns;
    // Turns the column list into assignments. The first comma is at 4, which gives "name = ?", and
    // start moves to 6, where zone_1 begins. After the last name, end is the text length, so start
    // passes it and the loop ends.
    for (std::size_t start = 0; start < columns.size();) {
        std::size_t end = columns.find(',', start);
        if (end == std::string::npos)
            end = columns.size();
        if (start != 0)
            sql += ", ";
        sql += columns.substr(start, end - start) + " = ?";
        start = end + 2;
    }
    sql += " WHERE id = ?";
    DbTransaction transaction;
    auto entry = transaction.add(sql.c_str());
    bind_columns(entry, passage, 1);
    entry.bind_uid(kColumnCount + 1, passage.id);
    add_readers(transaction, passage);
    return transaction.run();
}

bool db_passage_delete(std::int64_t id) { return db_passage_delete_list({id}); }

bool db_passage_delete_list(const std::vector<std::int64_t> &ids) {
    DbTransaction transaction;
    for (std::int64_t id : ids) {
        transaction.add(kDelete[0]).bind_uid(1, id);
        transaction.add(kDelete[1]).bind_uid(1, 0).bind_uid(2, id);
    }
    // State rows are dropped only after the transaction succeeded, so a failed delete keeps them.
    // False can also mean that the passages are gone but a state row could not be removed.
    return transaction.run() && drop_states(ids);
}

bool db_passage_get(std::int64_t id, PassageRecord &passage) {
    return db_entity_get(kPassage, id, passage) && load_readers(passage);
}

bool db_passage_get_all(const DbSink<PassageRecord> &sink) {
    return read_with_readers([](const DbSink<PassageRecord> &into) { return db_entity_get_all(kPassage, into); },
                             sink);
}

bool db_passage_count(std::int64_t &count) { return db_count(kPassage.count_sql, count); }

bool db_passage_search(const std::string &searchstring, const DbSink<PassageRecord> &sink) {
    return read_with_readers(
        [&](const DbSink<PassageRecord> &into) { return db_entity_search(kPassage, searchstring, into); }, sink);
}

DbPage db_passage_page(const PageRequest &request, const DbSink<PassageRecord> &sink, std::int64_t &page_count) {
    DbPage result = DbPage::ok;
    bool read = read_with_readers(
        [&](const DbSink<PassageRecord> &into) {
            result = db_entity_page(kPassage, request, into, page_count);
            return result == DbPage::ok;
        },
        sink);
    // A result other than ok comes from the page query and is returned unchanged. If the query was
    // ok, a false read stems from loading the readers or from the sink, and is reported as failed.
    if (result != DbPage::ok)
        return result;
    return read ? DbPage::ok : DbPage::failed;
}

bool db_passage_set_activated(std::int64_t id, bool activated) {
    DbStatement statement("UPDATE passage SET activated = ? WHERE id = ?");
    statement.bind_int(1, activated ? 1 : 0).bind_uid(2, id);
    return statement.run();
}

void db_passage_add_set_activated(DbTransaction &transaction, std::int64_t id, bool activated) {
    transaction.add("UPDATE passage SET activated = ? WHERE id = ?").bind_int(1, activated ? 1 : 0).bind_uid(2, id);
}

bool db_passage_set_state(std::int64_t id, std::int32_t state, bool obstacle_state) {
    // REPLACE writes a whole row, so a caller that has news of only the door or only the obstacle
    // must still supply both values.
    DbStatement statement("REPLACE INTO memdb.passage_state (passage, state, obstacle_state) VALUES (?,?,?)");
    statement.bind_uid(1, id).bind_int(2, state).bind_int(3, obstacle_state ? 1 : 0);
    return statement.write_local();
}

bool db_passage_list_with_output_on_module(const std::string &moduleid, const DbSink<PassageRecord> &sink) {
    return list_where(kOutputOnModule, [&](DbBinder &b) { b.bind_text(1, moduleid); }, sink);
}

bool db_passage_list_with_output(const std::string &moduleid, std::int32_t io, const DbSink<PassageRecord> &sink) {
    return list_where(
        "WHERE " PASSAGE_OUTPUT_IS, [&](DbBinder &b) { b.bind_text(1, moduleid).bind_int(2, io); }, sink);
}

bool db_passage_list_activated_on_output(const std::string &moduleid, std::int32_t io,
                                         const DbSink<PassageRecord> &sink) {
    return list_where(
        "WHERE passage.activated = 1 AND " PASSAGE_OUTPUT_IS,
        [&](DbBinder &b) { b.bind_text(1, moduleid).bind_int(2, io); }, sink);
}

bool db_passage_list_with_input(const std::string &moduleid, std::int32_t io, const DbSink<PassageRecord> &sink) {
    return list_where(kInputIs, [&](DbBinder &b) { b.bind_text(1, moduleid).bind_int(2, io); }, sink);
}
