#include "user_db.h"

#include "entity_common.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>

#include <cerrno>
#include <cstring>

namespace {

// The column numbers follow the order of the select list in kParts, so a column inserted there
// shifts every number after it here. Badges and groups are not part of the row; load_lists adds
// them later.
bool parse_user(mdbp_row *row, UserRecord &user) {
    user.id = mdbp_sql_column_uid(row, 0);
    user.title = mdbp_sql_column_int(row, 1);
    user.firstname = db_column_text(row, 2, kDbNameMax);
    user.lastname = db_column_text(row, 3, kDbNameMax);
    user.company = db_column_text(row, 4, kDbNameMax);
    user.notes = db_column_text(row, 5, kDbNotesMax);
    user.pin = db_column_text(row, 6, kDbPinMax);
    user.telno = db_column_text(row, 7, kDbNameMax);
    user.email = db_column_text(row, 8, kDbEmailMax);
    user.cur_position = mdbp_sql_column_uid(row, 9);
    user.apb_attempts = mdbp_sql_column_int(row, 10);
    user.last_move = mdbp_sql_column_int64(row, 11);
    user.temp_start = mdbp_sql_column_int64(row, 12);
    user.temp_stop = mdbp_sql_column_int64(row, 13);
    user.passwd = db_column_text(row, 14, kDbPasswdMax);
    return true;
}

// The joins are there so that group, zone and badge texts can be searched, and being LEFT JOINs
// they keep users who have none of these. They also multiply rows: a user with 2 groups and 3
// badges comes out as 2 * 3 = 6 rows. GROUP BY folds these into one, and COUNT(DISTINCT user.id)
// counts them as one.
const DbQueryParts kParts{
    {{"user.id"},
     {"user.title"},
     {"user.firstname"},
     {"user.lastname"},
     {"user.company"},
     {"user.notes"},
     {"user.pin"},
     {"user.telno"},
     {"user.email"},
     {"user.cur_position"},
     {"user.apb_attempts"},
     {"user.last_move"},
     {"user.temp_start"},
     {"user.temp_stop"},
     {"user.passwd"}},
    "FROM user LEFT JOIN grp_user ON grp_user.user = user.id LEFT JOIN grp ON grp.id = grp_user.grp "
    "LEFT JOIN zone ON zone.id = user.cur_position LEFT JOIN badge ON badge.user = user.id",
    "GROUP BY user.id",
    "SELECT COUNT(DISTINCT user.id)",
    "firstname lastname company notes pin telno email grp.name zone.name badge.code",
};

// The same joins for one user at a time, so that the page is chosen from the
// user table without grouping every combination of the whole table.
const DbIdPageParts kIdParts{
    "FROM user",
    "user.id",
    "FROM user AS search_user LEFT JOIN grp_user ON grp_user.user = search_user.id "
    "LEFT JOIN grp ON grp.id = grp_user.grp LEFT JOIN zone ON zone.id = search_user.cur_position "
    "LEFT JOIN badge ON badge.user = search_user.id WHERE search_user.id = user.id",
    // Every searchable column, each as the one join of it gives it.
    {"user.firstname LIKE ?", "user.lastname LIKE ?", "user.company LIKE ?", "user.notes LIKE ?", "user.pin LIKE ?",
     "user.telno LIKE ?", "user.email LIKE ?",
     "user.id IN (SELECT grp_user.user FROM grp_user INNER JOIN grp ON grp.id = grp_user.grp WHERE grp.name LIKE ?)",
     "user.cur_position IN (SELECT zone.id FROM zone WHERE zone.name LIKE ?)",
     "user.id IN (SELECT badge.user FROM badge WHERE badge.code LIKE ?)"},
};

// The plain FROM needs no grouping, because every selected column belongs to user itself and each
// user gives one row.
const DbEntity<UserRecord> kUser{kParts, "FROM user", "user.id", "SELECT COUNT(*) FROM user", parse_user};

// All three statements repeat one condition: the user has an empty password, or more than one user
// has a non-empty one. COUNT skips NULL, so the CASE counts just the users with a password. The
// user row must go last, because the first two statements look it up to decide; with the row
// already gone they would match nothing and leave badges and links pointing at a deleted user.
constexpr const char *kDeleteRule[] = {
    "UPDATE badge SET user = ? WHERE user IN (SELECT id FROM user WHERE (id = ? AND passwd = '') OR (id = ? AND "
    "(SELECT COUNT(CASE WHEN passwd != '' THEN 1 ELSE NULL END) FROM user) > 1))",
    "DELETE FROM grp_user WHERE user IN (SELECT id FROM user WHERE (id = ? AND passwd = '') OR (id = ? AND "
    "(SELECT COUNT(CASE WHEN passwd != '' THEN 1 ELSE NULL END) FROM user) > 1))",
    "DELETE FROM user WHERE (id = ? AND passwd = '') OR (id = ? AND (SELECT COUNT(CASE WHEN passwd != '' THEN 1 "
    "ELSE NULL END) FROM user) > 1)",
};

// Appends to user.badges without clearing it, so entries already in the list stay.
bool load_badges(UserRecord &user) {
    DbStatement statement("SELECT id, code FROM badge WHERE user = ?");
    statement.bind_uid(1, user.id);
    return statement.read([&](mdbp_row *row) {
        // A failed allocation is turned into a false result here, so no exception passes through
        // the row reader that calls this lambda.
        try {
            user.badges.push_back({mdbp_sql_column_uid(row, 0), db_column_text(row, 1, kDbBadgeCodeMax)});
        } catch (const std::bad_alloc &) {
            tul_log_error("DB", "No memory for user badge (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
            return false;
        }
        return true;
    });
}

// The inner join takes the name from grp and drops links whose group does not exist. Like
// load_badges, it appends.
bool load_groups(UserRecord &user) {
    DbStatement statement(
        "SELECT grp.id, grp.name FROM grp_user INNER JOIN grp ON grp.id = grp_user.grp WHERE grp_user.user = ?");
    statement.bind_uid(1, user.id);
    return statement.read([&](mdbp_row *row) {
        try {
            user.groups.push_back({mdbp_sql_column_uid(row, 0), db_column_text(row, 1, kDbNameMax)});
        } catch (const std::bad_alloc &) {
            tul_log_error("DB", "No memory for user group (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
            return false;
        }
        return true;
    });
}

// Id 0 is a lookup that found nobody and succeeds with the lists untouched. Without the test the
// badge query would run for owner 0, the very value bound when a badge is released.
bool load_lists(UserRecord &user) { return user.id == 0 || (load_badges(user) && load_groups(user)); }

// The rows are read first and their lists afterwards, so that no read runs
// inside another one's row callback.
template <typename Read> bool read_with_lists(Read &&read, const DbSink<UserRecord> &sink) {
    std::vector<UserRecord> users;
    // A failed read returns before the sink has seen a single user.
    if (!read(db_collect(users)))
        return false;
    // Each user costs two more queries, so 50 users mean 100 list reads after the first one. A
    // false from the sink or from a list read ends the loop with false, and users passed on before
    // that stay delivered.
    for (UserRecord &user : users)
        if (!load_lists(user) || !sink(user))
            return false;
    return true;
}

// Only queues statements; the caller runs the transaction. user.id must already be set, since it
// is bound into every row.
void add_badges_and_groups(DbTransaction &transaction, UserRecord &user) {
    for (UserBadge &badge : user.badges) {
        // A badge with an id exists already, so just its owner changes, even if it belonged to
        // another user before. Its code in the record is not written.
        if (badge.id != 0) {
            transaction.add("UPDATE badge SET user = ? WHERE id = ?").bind_uid(1, user.id).bind_uid(2, badge.id);
        } else {
            // The new id is stored in the record at once and stays there even if the transaction
            // fails later.
            badge.id = mdbp_uid_generate();
            transaction.add("INSERT INTO badge (id, code, active, user) VALUES (?,?,1,?)")
                .bind_uid(1, badge.id)
                .bind_text(2, badge.code)
                .bind_uid(3, user.id);
        }
    }
    // REPLACE overwrites a row that conflicts on a unique key instead of failing, so a link that
    // is already present does not abort the transaction for that reason.
    for (const UserGroup &group : user.groups)
        transaction.add("REPLACE INTO grp_user (grp, user) VALUES (?,?)").bind_uid(1, group.id).bind_uid(2, user.id);
}

void add_delete_rule(DbTransaction &transaction, std::int64_t id) {
    // The first placeholder is the new owner, 0, which shifts the two id placeholders to 2 and 3.
    // The id is bound twice because each question mark is a separate parameter.
    transaction.add(kDeleteRule[0]).bind_uid(1, 0).bind_uid(2, id).bind_uid(3, id);
    transaction.add(kDeleteRule[1]).bind_uid(1, id).bind_uid(2, id);
    transaction.add(kDeleteRule[2]).bind_uid(1, id).bind_uid(2, id);
}

bool get_by_text(const char *where, const std::string &value, UserRecord &user) {
    // An empty value must not reach the query, where it would match a user whose stored text is
    // empty. The record is reset so that the caller sees id 0 and not leftovers of an earlier
    // lookup.
    if (value.empty()) {
        user = UserRecord{};
        return true;
    }
    // The where text must hold exactly one placeholder, since a single value is bound to it.
    return db_entity_get_where(
               kUser, where, [&](DbBinder &b) { b.bind_text(1, value); }, user) &&
           load_lists(user);
}

} // namespace

const DbQueryParts &db_user_query_parts() { return kParts; }

bool db_user_create(UserRecord &user) {
    // The id has to exist before the badge and link rows are queued. It remains in the record even
    // when run() fails, so the return value, not the id, tells whether the user was stored.
    user.id = mdbp_uid_generate();
    DbTransaction transaction;
    // Parameters are numbered from 1 in column order, so a column added in the middle renumbers
    // the binds after it. The password is bound as text and not as NULL, because kDeleteRule
    // recognises a user without one by passwd = '', which NULL would not satisfy.
    transaction
        .add("INSERT INTO user (id, title, firstname, lastname, company, notes, pin, telno, email, cur_position, "
             "apb_attempts, last_move, temp_start, temp_stop, passwd) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
        .bind_uid(1, user.id)
        .bind_int(2, user.title)
        .bind_text(3, user.firstname)
        .bind_text(4, user.lastname)
        .bind_text(5, user.company)
        .bind_text(6, user.notes)
        .bind_text_or_null(7, user.pin)
        .bind_text(8, user.telno)
        .bind_text(9, user.email)
        .bind_uid(10, user.cur_position)
        .bind_int(11, user.apb_attempts)
        .bind_int64(12, user.last_move)
        .bind_int64(13, user.temp_start)
        .bind_int64(14, user.temp_stop)
        .bind_text(15, user.passwd);
    add_badges_and_groups(transaction, user);
    return transaction.run();
}

bool db_user_update(UserRecord &user) {
    DbTransaction transaction;
    transaction
        .add("UPDATE user SET title = ?, firstname = ?, lastname = ?, company = ?, notes = ?, pin = ?, telno = ?, "
             "email = ?, cur_position = ?, temp_start = ?, temp_stop = ? WHERE id = ?")
        .bind_int(1, user.title)
        .bind_text(2, user.firstname)
        .bind_text(3, user.lastname)
        .bind_text(4, user.company)
        .bind_text(5, user.notes)
        .bind_text_or_null(6, user.pin)
        .bind_text(7, user.telno)
        .bind_text(8, user.email)
        .bind_uid(9, user.cur_position)
        .bind_int64(10, user.temp_start)
        .bind_int64(11, user.temp_stop)
        .bind_uid(12, user.id);
    // An empty password in the record means keep the stored one, so clearing a password needs
    // db_user_set_password.
    if (!user.passwd.empty())
        transaction.add("UPDATE user SET passwd = ? WHERE id = ?").bind_text(1, user.passwd).bind_uid(2, user.id);
    // All badges are released before the listed ones are given back; the other way round, this
    // statement would take away what was just assigned. With badges 5 and 6 stored and 6 plus a
    // new one listed, both are freed, 6 returns, the new one is inserted and 5 stays without
    // owner.
    transaction.add("UPDATE badge SET user = ? WHERE user = ?").bind_uid(1, 0).bind_uid(2, user.id);
    // The old links go first for the same reason: afterwards exactly the groups in the record are
    // linked.
    transaction.add("DELETE FROM grp_user WHERE user = ?").bind_uid(1, user.id);
    add_badges_and_groups(transaction, user);
    return transaction.run();
}

bool db_user_delete(std::int64_t id) { return db_user_delete_list({id}); }

bool db_user_delete_list(const std::vector<std::int64_t> &ids) {
    DbTransaction transaction;
    // The condition is evaluated anew for each id, so the order of the list decides who stays. If
    // A and B are the only users with a password and both are listed in that order, A is deleted
    // while the count is 2, and B is kept because it has dropped to 1.
    for (std::int64_t id : ids)
        add_delete_rule(transaction, id);
    return transaction.run();
}

bool db_user_get(std::int64_t id, UserRecord &user) { return db_entity_get(kUser, id, user) && load_lists(user); }

bool db_user_get_all(const DbSink<UserRecord> &sink) {
    return read_with_lists([](const DbSink<UserRecord> &into) { return db_entity_get_all(kUser, into); }, sink);
}

bool db_user_count(std::int64_t &count) { return db_count(kUser.count_sql, count); }

bool db_user_search(const std::string &searchstring, const DbSink<UserRecord> &sink) {
    return read_with_lists([&](const DbSink<UserRecord> &into) { return db_entity_search(kUser, searchstring, into); },
                           sink);
}

DbPage db_user_page(const PageRequest &request, const DbSink<UserRecord> &sink, std::int64_t &page_count) {
    std::vector<std::int64_t> ids;
    DbPage result = db_run_id_page(kParts, kIdParts, request, ids, page_count);
    if (result != DbPage::ok)
        return result;
    for (std::int64_t id : ids) {
        UserRecord user;
        if (!db_user_get(id, user))
            return DbPage::failed;
        // A user deleted since the ids were read is no longer on the page.
        if (user.id != 0 && !sink(user))
            return DbPage::failed;
    }
    return DbPage::ok;
}

bool db_user_get_by_email(const std::string &email, UserRecord &user) {
    return get_by_text("WHERE user.email = ?", email, user);
}

// Users without a PIN are stored with NULL, which an equality test never matches.
bool db_user_get_by_pin(const std::string &pin, UserRecord &user) {
    return get_by_text("WHERE user.pin = ?", pin, user);
}

// Unlike db_user_update, this writes an empty password too.
bool db_user_set_password(std::int64_t id, const std::string &passwd) {
    DbStatement statement("UPDATE user SET passwd = ? WHERE id = ?");
    statement.bind_text(1, passwd).bind_uid(2, id);
    return statement.run();
}

// One statement changes all three columns, so they cannot get out of step. db_user_update leaves
// apb_attempts and last_move alone.
bool db_user_set_position_and_apb(std::int64_t id, std::int64_t cur_position, std::int32_t apb_attempts,
                                  std::int64_t last_move) {
    DbStatement statement("UPDATE user SET cur_position = ?,apb_attempts = ?,last_move = ? WHERE id = ?");
    statement.bind_uid(1, cur_position).bind_int(2, apb_attempts).bind_int64(3, last_move).bind_uid(4, id);
    return statement.run();
}

// last_move stays as it was, so a position set this way does not count as a move in
// db_user_apb_counts.
bool db_user_set_position(std::int64_t id, std::int64_t cur_position) {
    DbStatement statement("UPDATE user SET cur_position = ? WHERE id = ?");
    statement.bind_uid(1, cur_position).bind_uid(2, id);
    return statement.run();
}

bool db_user_set_group_position(std::int64_t group, std::int64_t cur_position) {
    // The position is parameter 1 and the group parameter 2, the reverse of the argument order. A
    // group without members changes no row.
    DbStatement statement("UPDATE user SET cur_position = ? WHERE id IN (SELECT user FROM grp_user WHERE grp = ?)");
    statement.bind_uid(1, cur_position).bind_uid(2, group);
    return statement.run();
}

bool db_user_apb_counts(std::int64_t since, std::int64_t &total, std::int64_t &moved) {
    // Both results are 0 if the read fails before a row arrives.
    total = moved = 0;
    // With since 100 and last_move values 90, 100 and 250, total is 3 and moved is 2.
    DbStatement statement("SELECT count(*) total, SUM(CASE WHEN last_move >= ? THEN 1 ELSE 0 END) moved FROM user");
    statement.bind_int64(1, since);
    return statement.read([&](mdbp_row *row) {
        total = mdbp_sql_column_int64(row, 0);
        moved = mdbp_sql_column_int64(row, 1);
        return true;
    });
}

bool db_user_group_members_in_zone(std::int64_t group, std::int64_t zone, std::int64_t &count) {
    return db_read_int64(
        "SELECT COUNT(*) FROM grp_user INNER JOIN user ON user.id = grp_user.user "
        "WHERE grp_user.grp = ? AND user.cur_position = ?",
        [&](DbBinder &b) { b.bind_uid(1, group).bind_uid(2, zone); }, count);
}

bool db_user_get_expired(std::int64_t now, std::vector<UserRecord> &users) {
    // Earlier content is dropped even if the read then fails. A failure while the lists are loaded
    // can leave the users completed so far in the vector.
    users.clear();
    return read_with_lists(
        [&](const DbSink<UserRecord> &into) {
            // With now at 1000, a temp_stop of 1000 is listed, 1001 is not, and 0 is excluded
            // explicitly because it would otherwise pass the comparison.
            return db_entity_list(
                kUser, "WHERE user.temp_stop != 0 AND user.temp_stop <= ?", [&](DbBinder &b) { b.bind_int64(1, now); },
                into);
        },
        db_collect(users));
}
