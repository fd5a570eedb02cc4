#pragma once

// What every entity of the catalogue shares: reads by id, of all rows, of a
// filtered list, counts, search, page, and deletes by id.
#include "page_builder.h"
#include "statement.h"

#include <cstdint>
#include <string>
#include <vector>

template <typename Record> struct DbEntity {
    const DbQueryParts &parts;
    const char *plain_from; // FROM clause of reads that need no search joins
    const char *id_column;  // "zone.id"
    const char *count_sql;
    bool (*parse)(mdbp_row *, Record &);
};

// Binds the values of a filtered read.
using DbBindFn = std::function<void(DbBinder &)>;

// The select list of the entity with its plain FROM clause and the tail
// ("WHERE ...", "ORDER BY ..." or empty).
template <typename Record> std::string db_entity_sql(const DbEntity<Record> &entity, const char *tail) {
    std::string sql = db_select_list(entity.parts);
    sql += " ";
    sql += entity.plain_from;
    if (tail && *tail) {
        sql += " ";
        sql += tail;
    }
    return sql;
}

// Every matching row to the sink.
template <typename Record>
bool db_entity_list(const DbEntity<Record> &entity, const char *tail, const DbBindFn &bind,
                    const DbSink<Record> &sink) {
    DbStatement statement(db_entity_sql(entity, tail).c_str());
    if (bind)
        bind(statement);
    return db_read_list(statement, entity.parse, sink);
}

// The first matching row; a record with id 0 when there is none.
template <typename Record>
bool db_entity_get_where(const DbEntity<Record> &entity, const char *where, const DbBindFn &bind, Record &record) {
    record = Record{};
    bool found = false;
    DbSink<Record> first = [&](const Record &row) {
        if (!found)
            record = row;
        found = true;
        return true;
    };
    if (db_entity_list(entity, where, bind, first))
        return true;
    record = Record{};
    return false;
}

template <typename Record> bool db_entity_get(const DbEntity<Record> &entity, std::int64_t id, Record &record) {
    std::string where = std::string("WHERE ") + entity.id_column + " = ?";
    return db_entity_get_where(
        entity, where.c_str(), [id](DbBinder &b) { b.bind_uid(1, id); }, record);
}

template <typename Record> bool db_entity_get_all(const DbEntity<Record> &entity, const DbSink<Record> &sink) {
    return db_entity_list(entity, nullptr, nullptr, sink);
}

template <typename Record>
bool db_entity_search(const DbEntity<Record> &entity, const std::string &searchstring, const DbSink<Record> &sink) {
    return db_run_search(entity.parts, searchstring, entity.parse, sink);
}

template <typename Record>
DbPage db_entity_page(const DbEntity<Record> &entity, const PageRequest &request, const DbSink<Record> &sink,
                      std::int64_t &page_count) {
    return db_run_page(entity.parts, request, entity.parse, sink, page_count);
}

// A single integer from the first row (0 when there is no row).
bool db_read_int64(const char *sql, const DbBindFn &bind, std::int64_t &value);
inline bool db_count(const char *sql, std::int64_t &count) { return db_read_int64(sql, nullptr, count); }

// One replicated statement with the id bound at every ?.
bool db_run_with_id(const char *sql, std::int64_t id);
// One replicated transaction: the statements, each with the id at every ?,
// for every id.
bool db_run_for_ids(const std::vector<const char *> &statements, const std::vector<std::int64_t> &ids);
