#include "group_db.h"

#include "entity_common.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// Reads by position: index 0 to 10 must follow the order of kParts' select list, so a column
// inserted in the middle shifts every later index. It never rejects a row, and flags stored as
// integers count as set for any value but 0.
bool parse_group(mdbp_row *row, GroupRecord &group) {
    group.id = mdbp_sql_column_uid(row, 0);
    group.name = db_column_text(row, 1, kDbNameMax);
    group.apb_type = mdbp_sql_column_int(row, 2);
    group.apb_enabled = mdbp_sql_column_int(row, 3) != 0;
    group.apb_retries = mdbp_sql_column_int(row, 4);
    group.apb_retry_time = mdbp_sql_column_int64(row, 5);
    group.apb_blanking_time = mdbp_sql_column_int64(row, 6);
    group.apb_reset_time = mdbp_sql_column_int64(row, 7);
    group.apb_strict_zone_check = mdbp_sql_column_int(row, 8) != 0;
    group.max_members = mdbp_sql_column_int(row, 9);
    group.portal_access = mdbp_sql_column_int(row, 10) != 0;
    return true;
}

// The LEFT JOINs keep groups that have no users, zones or schedules. They also multiply rows: 3
// users, 2 zones and 2 schedules make 12 joined rows for one group, which GROUP BY folds into one
// and COUNT(DISTINCT) counts once. Search keywords are tested on a single joined row, before
// grouping, so they must all occur in one combination of user, zone and schedule; words from two
// different members do not find their group.
const DbQueryParts kParts{
    {{"grp.id"},
     {"grp.name"},
     {"grp.apb_type"},
     {"grp.apb_enabled"},
     {"grp.apb_retries"},
     {"grp.apb_retry_time"},
     {"grp.apb_blanking_time"},
     {"grp.apb_reset_time"},
     {"grp.apb_strict_zone_check"},
     {"grp.max_members"},
     {"grp.portal_access"}},
    "FROM grp LEFT JOIN grp_user ON grp_user.grp = grp.id LEFT JOIN user ON user.id = grp_user.user "
    "LEFT JOIN grp_zone ON grp_zone.grp = grp.id LEFT JOIN zone ON zone.id = grp_zone.zone "
    "LEFT JOIN grp_schedule ON grp_schedule.grp = grp.id LEFT JOIN schedule ON schedule.id = grp_schedule.schedule",
    "GROUP BY grp.id",
    "SELECT COUNT(DISTINCT grp.id)",
    "grp.name user.firstname user.lastname user.company user.notes user.pin user.telno user.email zone.name "
    "schedule.name",
};

// The same joins for one group at a time, beside the group table the page
// is chosen from (the search text's grp.name is that row's).
const DbIdPageParts kIdParts{
    "FROM grp",
    "grp.id",
    "FROM (SELECT 1) AS search_one LEFT JOIN grp_user ON grp_user.grp = grp.id "
    "LEFT JOIN user ON user.id = grp_user.user LEFT JOIN grp_zone ON grp_zone.grp = grp.id "
    "LEFT JOIN zone ON zone.id = grp_zone.zone LEFT JOIN grp_schedule ON grp_schedule.grp = grp.id "
    "LEFT JOIN schedule ON schedule.id = grp_schedule.schedule",
    // Every searchable column, each as the joins give it.
    {"grp.name LIKE ?",
     "grp.id IN (SELECT grp_user.grp FROM grp_user INNER JOIN user ON user.id = grp_user.user WHERE "
     "user.firstname LIKE ? OR user.lastname LIKE ? OR user.company LIKE ? OR user.notes LIKE ? OR user.pin LIKE ? "
     "OR user.telno LIKE ? OR user.email LIKE ?)",
     "grp.id IN (SELECT grp_zone.grp FROM grp_zone INNER JOIN zone ON zone.id = grp_zone.zone WHERE zone.name LIKE ?)",
     "grp.id IN (SELECT grp_schedule.grp FROM grp_schedule INNER JOIN schedule ON "
     "schedule.id = grp_schedule.schedule WHERE schedule.name LIKE ?)"},
};

// The count here runs on grp alone. Without joins no group is repeated, so it can do without
// DISTINCT.
const DbEntity<GroupRecord> kGroup{kParts, "FROM grp", "grp.id", "SELECT COUNT(*) FROM grp", parse_group};

// The grp row must stay the first entry: db_group_update skips index 0 and runs the rest to empty
// the link tables. Each statement takes the group id as its one placeholder.
constexpr const char *kDeleteGroup[] = {
    "DELETE FROM grp WHERE id = ?",
    "DELETE FROM grp_user WHERE grp = ?",
    "DELETE FROM grp_zone WHERE grp = ?",
    "DELETE FROM grp_schedule WHERE grp = ?",
};

// The format must hold %d and then %s, for the error number and its text.
void log_no_memory(const char *format) { tul_log_error("DB", format, ENOMEM, std::strerror(ENOMEM)); }

// Lists::schedules: only the schedule links, which is all an access
// decision reads of a group; its members alone may be hundreds of rows.
enum class Lists { all, schedules };

bool load_lists(GroupRecord &group, Lists lists = Lists::all) {
    if (group.id == 0)
        return true;
    DbStatement users("SELECT user.id, user.title, user.firstname, user.lastname FROM grp_user "
                      "INNER JOIN user ON user.id = grp_user.user WHERE grp_user.grp = ?");
    users.bind_uid(1, group.id);
    DbStatement zones(
        "SELECT zone.id, zone.name FROM grp_zone INNER JOIN zone ON zone.id = grp_zone.zone WHERE grp_zone.grp = ?");
    zones.bind_uid(1, group.id);
    DbStatement schedules("SELECT schedule.id, grp_schedule.allowed, schedule.name FROM grp_schedule "
                          "INNER JOIN schedule ON schedule.id = grp_schedule.schedule WHERE grp_schedule.grp = ?");
    schedules.bind_uid(1, group.id);
    const bool all = lists == Lists::all;
    return (!all || users.read([&](mdbp_row *row) {
        try {
            group.users.push_back({mdbp_sql_column_uid(row, 0), mdbp_sql_column_int(row, 1),
                                   db_column_text(row, 2, kDbNameMax), db_column_text(row, 3, kDbNameMax)});
        } catch (const std::bad_alloc &) {
            log_no_memory("No memory for group user (%d): %s\n");
            return false;
        }
        return true;
    })) && (!all || zones.read([&](mdbp_row *row) {
        try {
            group.zones.push_back({mdbp_sql_column_uid(row, 0), db_column_text(row, 1, kDbNameMax)});
        } catch (const std::bad_alloc &) {
            log_no_memory("No memory for group zone (%d): %s\n");
            return false;
        }
        return true;
    })) && schedules.read([&](mdbp_row *row) {
        try {
            group.schedules.push_back(
                {mdbp_sql_column_uid(row, 0), mdbp_sql_column_int(row, 1) != 0, db_column_text(row, 2, kDbNameMax)});
        } catch (const std::bad_alloc &) {
            log_no_memory("No memory for group schedule (%d): %s\n");
            return false;
        }
        return true;
    });
}

template <typename Read>
bool read_with_lists(Read &&read, const DbSink<GroupRecord> &sink, Lists lists = Lists::all) {
    std::vector<GroupRecord> groups;
    if (!read(db_collect(groups)))
        return false;
    for (GroupRecord &group : groups)
        if (!load_lists(group, lists) || !sink(group))
            return false;
    return true;
}

// Expects group.id to be set. OR IGNORE lets a pair that breaks a uniqueness rule be skipped
// instead of failing the whole transaction.
void add_links(DbTransaction &transaction, const GroupRecord &group) {
    for (const GroupMember &user : group.users)
        transaction.add("INSERT OR IGNORE INTO grp_user (grp, user) VALUES (?,?)")
            .bind_uid(1, group.id)
            .bind_uid(2, user.id);
    for (const GroupZone &zone : group.zones)
        transaction.add("INSERT OR IGNORE INTO grp_zone (grp, zone) VALUES (?,?)")
            .bind_uid(1, group.id)
            .bind_uid(2, zone.id);
    for (const GroupSchedule &schedule : group.schedules)
        transaction.add("INSERT OR IGNORE INTO grp_schedule (grp, schedule, allowed) VALUES (?,?,?)")
            .bind_uid(1, group.id)
            .bind_uid(2, schedule.id)
            .bind_int(3, schedule.allowed ? 1 : 0);
}

// Fills ten consecutive placeholders from first on, in the order both SQL texts name the columns.
// The insert starts at 2 because the id is at 1; the update starts at 1 and leaves 11 for the id.
void bind_columns(DbBinder &binder, int first, const GroupRecord &group) {
    binder.bind_text(first, group.name)
        .bind_int(first + 1, group.apb_type)
        .bind_int(first + 2, group.apb_enabled ? 1 : 0)
        .bind_int(first + 3, group.apb_retries)
        .bind_int64(first + 4, group.apb_retry_time)
        .bind_int64(first + 5, group.apb_blanking_time)
        .bind_int64(first + 6, group.apb_reset_time)
        .bind_int(first + 7, group.apb_strict_zone_check ? 1 : 0)
        .bind_int(first + 8, group.max_members)
        .bind_int(first + 9, group.portal_access ? 1 : 0);
}

bool list_where(const char *where, const DbBindFn &bind, std::vector<GroupRecord> &groups,
                Lists lists = Lists::all) {
    groups.clear();
    return read_with_lists([&](const DbSink<GroupRecord> &into) { return db_entity_list(kGroup, where, bind, into); },
                           db_collect(groups), lists);
}

} // namespace

const DbQueryParts &db_group_query_parts() { return kParts; }

bool db_group_create(GroupRecord &group) {
    // The id is written into the caller's record before the transaction runs, because the link
    // rows need it too. It stays there even when the transaction fails.
    group.id = mdbp_uid_generate();
    DbTransaction transaction;
    auto insert = transaction.add(
        "INSERT INTO grp (id, name, apb_type, apb_enabled, apb_retries, apb_retry_time, apb_blanking_time, "
        "apb_reset_time, apb_strict_zone_check, max_members, portal_access) VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    insert.bind_uid(1, group.id);
    bind_columns(insert, 2, group);
    add_links(transaction, group);
    return transaction.run();
}

bool db_group_update(const GroupRecord &group) {
    DbTransaction transaction;
    auto update = transaction.add(
        "UPDATE grp SET name = ?, apb_type = ?, apb_enabled = ?, apb_retries = ?, apb_retry_time = ?, "
        "apb_blanking_time = ?, apb_reset_time = ?, apb_strict_zone_check = ?, max_members = ?, portal_access = ? "
        "WHERE id = ?");
    bind_columns(update, 1, group);
    update.bind_uid(11, group.id);
    // Starts at 1 to keep the grp row and clear only its links, which add_links then writes anew.
    // The lists in group must therefore be complete: an empty users list removes every member.
    for (std::size_t i = 1; i < std::size(kDeleteGroup); ++i)
        transaction.add(kDeleteGroup[i]).bind_uid(1, group.id);
    add_links(transaction, group);
    return transaction.run();
}

bool db_group_delete(std::int64_t id) { return db_group_delete_list({id}); }

bool db_group_delete_list(const std::vector<std::int64_t> &ids) {
    return db_run_for_ids({std::begin(kDeleteGroup), std::end(kDeleteGroup)}, ids);
}

bool db_group_get(std::int64_t id, GroupRecord &group) { return db_entity_get(kGroup, id, group) && load_lists(group); }

bool db_group_get_all(const DbSink<GroupRecord> &sink) {
    return read_with_lists([](const DbSink<GroupRecord> &into) { return db_entity_get_all(kGroup, into); }, sink);
}

bool db_group_count(std::int64_t &count) { return db_count(kGroup.count_sql, count); }

bool db_group_search(const std::string &searchstring, const DbSink<GroupRecord> &sink) {
    return read_with_lists(
        [&](const DbSink<GroupRecord> &into) { return db_entity_search(kGroup, searchstring, into); }, sink);
}

DbPage db_group_page(const PageRequest &request, const DbSink<GroupRecord> &sink, std::int64_t &page_count) {
    std::vector<std::int64_t> ids;
    DbPage result = db_run_id_page(kParts, kIdParts, request, ids, page_count);
    if (result != DbPage::ok)
        return result;
    for (std::int64_t id : ids) {
        GroupRecord group;
        if (!db_group_get(id, group))
            return DbPage::failed;
        // A group deleted since the ids were read is no longer on the page.
        if (group.id != 0 && !sink(group))
            return DbPage::failed;
    }
    return DbPage::ok;
}

bool db_group_get_by_user(std::int64_t user, std::vector<GroupRecord> &groups) {
    return list_where(
        "WHERE grp.id IN (SELECT grp FROM grp_user WHERE user = ?)", [&](DbBinder &b) { b.bind_uid(1, user); }, groups);
}

bool db_group_get_by_pin(const std::string &pin, std::vector<GroupRecord> &groups) {
    // An empty PIN gives an empty list without a query; otherwise it would match users whose
    // stored pin is empty.
    if (pin.empty()) {
        groups.clear();
        return true;
    }
    return list_where(
        "WHERE grp.id IN (SELECT grp_user.grp FROM grp_user INNER JOIN user ON user.id = "
        "grp_user.user WHERE user.pin = ?)",
        [&](DbBinder &b) { b.bind_text(1, pin); }, groups);
}

// Goes from the badge to its user and on to that user's groups. A badge whose user is 0 belongs to
// nobody and is left out.
bool db_group_get_by_badge_code(const std::string &code, std::vector<GroupRecord> &groups) {
    return list_where(
        "WHERE grp.id IN (SELECT grp_user.grp FROM grp_user INNER JOIN badge ON badge.user = "
        "grp_user.user WHERE badge.code = ? AND badge.user != 0)",
        [&](DbBinder &b) { b.bind_text(1, code); }, groups);
}

bool db_group_get_by_user_and_zone(std::int64_t user, std::int64_t zone, std::vector<GroupRecord> &groups) {
    return list_where(
        "WHERE grp.id IN (SELECT grp FROM grp_user WHERE user = ?) AND grp.id IN "
        "(SELECT grp FROM grp_zone WHERE zone = ?)",
        [&](DbBinder &b) { b.bind_uid(1, user).bind_uid(2, zone); }, groups, Lists::schedules);
}
