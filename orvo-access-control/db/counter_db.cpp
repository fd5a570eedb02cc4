/*
 * Keeps named 64-bit counters in the counter table. Records are read, listed, searched and paged
 * through the entity templates with kCounter, while the value can also be set or stepped by id
 * alone, without loading the record or touching its name.
 */
#include "counter_db.h"

#include "entity_common.h"

#include <libmdbp/uid.h>

namespace {

// The column numbers follow the select list in kParts: id, name, value.
bool parse_counter(mdbp_row *row, CounterRecord &counter) {
    counter.id = mdbp_sql_column_uid(row, 0);
    counter.name = db_column_text(row, 1, kDbNameMax);
    counter.value = mdbp_sql_column_int64(row, 2);
    return true;
}

const DbQueryParts kParts{
    {{"counter.id"}, {"counter.name"}, {"counter.value"}},
    "FROM counter",
    "",
    "SELECT COUNT(DISTINCT counter.id)",
    "counter.name counter.value",
};

const DbEntity<CounterRecord> kCounter{kParts, "FROM counter", "counter.id", "SELECT COUNT(*) FROM counter",
                                       parse_counter};

constexpr const char *kDelete = "DELETE FROM counter WHERE id = ?";

} // namespace

const DbQueryParts &db_counter_query_parts() { return kParts; }

bool db_counter_create(CounterRecord &counter) {
    counter.id = mdbp_uid_generate();
    DbStatement statement("INSERT INTO counter (id, name, value) VALUES (?,?,?)");
    statement.bind_uid(1, counter.id).bind_text(2, counter.name).bind_int64(3, counter.value);
    return statement.run();
}

// Writes name and value together, so steps counted since the record was read are replaced by the
// value it carries.
bool db_counter_update(const CounterRecord &counter) {
    DbStatement statement("UPDATE counter SET name = ?, value = ? WHERE id = ?");
    statement.bind_text(1, counter.name).bind_int64(2, counter.value).bind_uid(3, counter.id);
    return statement.run();
}

bool db_counter_delete(std::int64_t id) { return db_run_with_id(kDelete, id); }

bool db_counter_delete_list(const std::vector<std::int64_t> &ids) { return db_run_for_ids({kDelete}, ids); }

bool db_counter_get(std::int64_t id, CounterRecord &counter) { return db_entity_get(kCounter, id, counter); }

bool db_counter_get_all(const DbSink<CounterRecord> &sink) { return db_entity_get_all(kCounter, sink); }

bool db_counter_count(std::int64_t &count) { return db_count(kCounter.count_sql, count); }

bool db_counter_search(const std::string &searchstring, const DbSink<CounterRecord> &sink) {
    return db_entity_search(kCounter, searchstring, sink);
}

DbPage db_counter_page(const PageRequest &request, const DbSink<CounterRecord> &sink, std::int64_t &page_count) {
    return db_entity_page(kCounter, request, sink, page_count);
}

// There is no range check: a negative value is stored as given, and db_counter_decrement then
// leaves it alone.
bool db_counter_set_value(std::int64_t id, std::int64_t value) {
    DbStatement statement("UPDATE counter SET value = ? WHERE id = ?");
    statement.bind_int64(1, value).bind_uid(2, id);
    return statement.run();
}

// The database adds to the stored value within one statement, so no step is lost between a
// separate read and write.
bool db_counter_increment(std::int64_t id) {
    return db_run_with_id("UPDATE counter SET value = value + 1 WHERE id = ?", id);
}

// The value > 0 condition sets the floor: 1 becomes 0, but at 0 the UPDATE matches no row and the
// value stays.
bool db_counter_decrement(std::int64_t id) {
    return db_run_with_id("UPDATE counter SET value = value - 1 WHERE id = ? AND value > 0", id);
}
