/*
 * Stores ScheduleRecord values in the schedule table. The writes bind their own SQL through
 * DbStatement, while reads, search, paging and count go to the shared entity helpers with
 * kSchedule, which joins the query texts to parse_schedule(). The two sides share no state beyond
 * these constants, so a new column has to be added to the INSERT, the UPDATE, kParts and the
 * parser alike.
 */
#include "schedule_db.h"

#include "entity_common.h"

#include <libmdbp/uid.h>

#include <limits>

namespace {

// Reads columns by position, so the indexes 0 to 3 follow the order of the column list in kParts.
// It rejects no row: NULL texts become "".
bool parse_schedule(mdbp_row *row, ScheduleRecord &schedule) {
    schedule.id = mdbp_sql_column_uid(row, 0);
    schedule.name = db_column_text(row, 1, kDbNameMax);
    schedule.enabled = mdbp_sql_column_int(row, 2) != 0;
    // No length limit here, unlike the name: a JSON array cut short would no longer parse.
    schedule.periods = db_column_text(row, 3, std::numeric_limits<std::size_t>::max());
    return true;
}

const DbQueryParts kParts{
    {{"schedule.id"}, {"schedule.name"}, {"schedule.enabled"}, {"schedule.periods"}},
    "FROM schedule",
    "",
    "SELECT COUNT(DISTINCT schedule.id)",
    "name",
};

// Uses kParts, which has to stay above it so that it is initialised first.
const DbEntity<ScheduleRecord> kSchedule{kParts, "FROM schedule", "schedule.id", "SELECT COUNT(*) FROM schedule",
                                         parse_schedule};

constexpr const char *kDelete = "DELETE FROM schedule WHERE id = ?";

} // namespace

const DbQueryParts &db_schedule_query_parts() { return kParts; }

// Overwrites any id the caller set, and the new id stays in the record even when the insert fails.
bool db_schedule_create(ScheduleRecord &schedule) {
    schedule.id = mdbp_uid_generate();
    DbStatement statement("INSERT INTO schedule (id, name, enabled, periods) VALUES (?,?,?,?)");
    statement.bind_uid(1, schedule.id)
        .bind_text(2, schedule.name)
        .bind_int(3, schedule.enabled ? 1 : 0)
        .bind_text(4, schedule.periods);
    return statement.run();
}

bool db_schedule_update(const ScheduleRecord &schedule) {
    DbStatement statement("UPDATE schedule SET name = ?, enabled = ?, periods = ? WHERE id = ?");
    statement.bind_text(1, schedule.name)
        .bind_int(2, schedule.enabled ? 1 : 0)
        .bind_text(3, schedule.periods)
        .bind_uid(4, schedule.id);
    return statement.run();
}

// The statement names the schedule table alone; rows in grp_schedule and scenario_schedule that
// hold this id are not touched by it.
bool db_schedule_delete(std::int64_t id) { return db_run_with_id(kDelete, id); }

bool db_schedule_delete_list(const std::vector<std::int64_t> &ids) { return db_run_for_ids({kDelete}, ids); }

bool db_schedule_get(std::int64_t id, ScheduleRecord &schedule) { return db_entity_get(kSchedule, id, schedule); }

bool db_schedule_get_all(const DbSink<ScheduleRecord> &sink) { return db_entity_get_all(kSchedule, sink); }

bool db_schedule_count(std::int64_t &count) { return db_count(kSchedule.count_sql, count); }

bool db_schedule_search(const std::string &searchstring, const DbSink<ScheduleRecord> &sink) {
    return db_entity_search(kSchedule, searchstring, sink);
}

DbPage db_schedule_page(const PageRequest &request, const DbSink<ScheduleRecord> &sink, std::int64_t &page_count) {
    return db_entity_page(kSchedule, request, sink, page_count);
}
