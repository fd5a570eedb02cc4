/*
 * Stores and reads zones through the shared entity helpers, with kZone describing the columns and
 * parse_zone turning a row into a record. The population is never stored: each read counts the
 * users whose cur_position is the zone. The population offset is a stored column with its own
 * update functions, and create and update leave it out.
 */
#include "zone_db.h"

#include "entity_common.h"

#include <libmdbp/uid.h>

namespace {

// Column numbers follow the select list in kParts and must change with it.
bool parse_zone(mdbp_row *row, ZoneRecord &zone) {
    zone.id = mdbp_sql_column_uid(row, 0);
    zone.name = db_column_text(row, 1, kDbNameMax);
    zone.max_users = mdbp_sql_column_int(row, 2);
    zone.population = mdbp_sql_column_int64(row, 3);
    zone.population_offset = mdbp_sql_column_int(row, 4);
    return true;
}

// The sub-select counts users per zone without a join, so each zone stays a single row and the
// grouping clause can be empty.
const DbQueryParts kParts{
    {{"zone.id"},
     {"zone.name"},
     {"zone.max_users"},
     {"(SELECT COUNT(*) FROM user WHERE user.cur_position = zone.id)", "population"},
     {"zone.population_offset"}},
    "FROM zone",
    "",
    "SELECT COUNT(DISTINCT zone.id)",
    "name",
};

const DbEntity<ZoneRecord> kZone{kParts, "FROM zone", "zone.id", "SELECT COUNT(*) FROM zone", parse_zone};

constexpr const char *kDelete = "DELETE FROM zone WHERE id = ?";

} // namespace

const DbQueryParts &db_zone_query_parts() { return kParts; }

bool db_zone_create(ZoneRecord &zone) {
    // The new id is left in the record even if the insert fails.
    zone.id = mdbp_uid_generate();
    DbStatement statement("INSERT INTO zone (id, name, max_users) VALUES (?,?,?)");
    statement.bind_uid(1, zone.id).bind_text(2, zone.name).bind_int(3, zone.max_users);
    return statement.run();
}

bool db_zone_update(const ZoneRecord &zone) {
    DbStatement statement("UPDATE zone SET name = ?, max_users = ? WHERE id = ?");
    statement.bind_text(1, zone.name).bind_int(2, zone.max_users).bind_uid(3, zone.id);
    return statement.run();
}

bool db_zone_delete(std::int64_t id) {
    // The uncontrolled zone stays; deleting it is not an error.
    if (id == 0)
        return true;
    return db_run_with_id(kDelete, id);
}

bool db_zone_delete_list(const std::vector<std::int64_t> &ids) {
    // Zone 0 is dropped from the list while the other ids are still deleted: 0, 4, 7 becomes 4, 7.
    std::vector<std::int64_t> deletable;
    for (std::int64_t id : ids)
        if (id != 0)
            deletable.push_back(id);
    return db_run_for_ids({kDelete}, deletable);
}

bool db_zone_get(std::int64_t id, ZoneRecord &zone) { return db_entity_get(kZone, id, zone); }

bool db_zone_get_all(const DbSink<ZoneRecord> &sink) { return db_entity_get_all(kZone, sink); }

bool db_zone_count(std::int64_t &count) { return db_count(kZone.count_sql, count); }

bool db_zone_search(const std::string &searchstring, const DbSink<ZoneRecord> &sink) {
    return db_entity_search(kZone, searchstring, sink);
}

DbPage db_zone_page(const PageRequest &request, const DbSink<ZoneRecord> &sink, std::int64_t &page_count) {
    return db_entity_page(kZone, request, sink, page_count);
}

bool db_zone_set_population_offset(std::int64_t id, std::int32_t offset) {
    DbStatement statement("UPDATE zone SET population_offset = ? WHERE id = ?");
    statement.bind_int(1, offset).bind_uid(2, id);
    return statement.run();
}

bool db_zone_increment_population_offset(std::int64_t id) {
    // The addition happens inside the database, so two increments in a row cannot both start from
    // the same old value.
    return db_run_with_id("UPDATE zone SET population_offset = population_offset + 1 WHERE id = ?", id);
}

bool db_zone_decrement_population_offset(std::int64_t id) {
    // The condition sits in the same statement as the subtraction: an offset of 1 becomes 0, and
    // at 0 no row matches and nothing changes.
    return db_run_with_id(
        "UPDATE zone SET population_offset = population_offset - 1 WHERE id = ? AND population_offset > 0", id);
}
