#include "badge_db.h"

#include "entity_common.h"

#include <libmdbp/uid.h>

namespace {

bool parse_badge(mdbp_row *row, BadgeRecord &badge) {
    badge.id = mdbp_sql_column_uid(row, 0);
    badge.code = db_column_text(row, 1, kDbBadgeCodeMax);
    badge.type = mdbp_sql_column_int(row, 2);
    badge.active = mdbp_sql_column_int(row, 3) != 0;
    badge.user = mdbp_sql_column_uid(row, 4);
    badge.user_title = mdbp_sql_column_int(row, 5);
    badge.user_firstname = db_column_text(row, 6, kDbNameMax);
    badge.user_lastname = db_column_text(row, 7, kDbNameMax);
    return true;
}

// The LEFT JOIN keeps badges whose user matches no row; an inner join would hide them from lists
// and lookups.
constexpr const char *kFrom = "FROM badge LEFT JOIN user ON user.id = badge.user";

const DbQueryParts kParts{
    {{"badge.id"},
     {"badge.code"},
     {"badge.type"},
     {"badge.active"},
     {"badge.user"},
     {"IFNULL(user.title, -1)", "title"},
     {"IFNULL(user.firstname, '')", "firstname"},
     {"IFNULL(user.lastname, '')", "lastname"}},
    kFrom,
    "",
    "SELECT COUNT(DISTINCT badge.id)",
    "code firstname lastname company notes pin telno email",
    true,
};

const DbEntity<BadgeRecord> kBadge{kParts, kFrom, "badge.id", "SELECT COUNT(*) FROM badge", parse_badge};

constexpr const char *kInsert = "INSERT INTO badge (id, code, type, active, user) VALUES (?,?,?,?,?)";
constexpr const char *kInsertOrIgnore = "INSERT OR IGNORE INTO badge (id, code, type, active, user) VALUES (?,?,?,?,?)";
constexpr const char *kDelete = "DELETE FROM badge WHERE id = ?";

// The positions fit both INSERT statements, which list the columns in the same order. The UPDATE
// has its id last and binds for itself.
void bind_badge(DbBinder &binder, const BadgeRecord &badge) {
    binder.bind_uid(1, badge.id)
        .bind_text(2, badge.code)
        .bind_int(3, badge.type)
        .bind_int(4, badge.active ? 1 : 0)
        .bind_uid(5, badge.user);
}

} // namespace

const DbQueryParts &db_badge_query_parts() { return kParts; }

bool db_badge_create(BadgeRecord &badge) {
    badge.id = mdbp_uid_generate();
    DbStatement statement(kInsert);
    bind_badge(statement, badge);
    return statement.run();
}

bool db_badge_create_list(std::vector<BadgeRecord> &badges) {
    DbTransaction transaction;
    for (BadgeRecord &badge : badges) {
        badge.id = mdbp_uid_generate();
        // OR IGNORE skips a conflicting row without an error, so the other badges in the
        // transaction still go in.
        auto entry = transaction.add(kInsertOrIgnore);
        bind_badge(entry, badge);
    }
    return transaction.run();
}

bool db_badge_update(const BadgeRecord &badge) {
    DbStatement statement("UPDATE badge SET code = ?, type = ?, active = ?, user = ? WHERE id = ?");
    statement.bind_text(1, badge.code)
        .bind_int(2, badge.type)
        .bind_int(3, badge.active ? 1 : 0)
        .bind_uid(4, badge.user)
        .bind_uid(5, badge.id);
    return statement.run();
}

bool db_badge_delete(std::int64_t id) { return db_run_with_id(kDelete, id); }

bool db_badge_delete_list(const std::vector<std::int64_t> &ids) { return db_run_for_ids({kDelete}, ids); }

bool db_badge_get(std::int64_t id, BadgeRecord &badge) { return db_entity_get(kBadge, id, badge); }

// True means only that the read worked: an unknown code also returns true, so callers must check
// badge.id before using the record.
bool db_badge_get_by_code(const std::string &code, BadgeRecord &badge) {
    return db_entity_get_where(
        kBadge, "WHERE badge.code = ?", [&](DbBinder &b) { b.bind_text(1, code); }, badge);
}

bool db_badge_get_all(const DbSink<BadgeRecord> &sink) { return db_entity_get_all(kBadge, sink); }

bool db_badge_count(std::int64_t &count) { return db_count(kBadge.count_sql, count); }

bool db_badge_search(const std::string &searchstring, const DbSink<BadgeRecord> &sink) {
    return db_entity_search(kBadge, searchstring, sink);
}

DbPage db_badge_page(const PageRequest &request, const DbSink<BadgeRecord> &sink, std::int64_t &page_count) {
    return db_entity_page(kBadge, request, sink, page_count);
}
