#include "rem_db.h"

#include "db/entity_common.h"
#include "db/records.h"

#include <libmdbp/uid.h>

namespace {

bool parse_rem(mdbp_row *row, RemRecord &rem) {
    rem.id = mdbp_sql_column_uid(row, 0);
    rem.name = db_column_text(row, 1, kDbNameMax);
    rem.moduleid = db_column_text(row, 2, kDbModuleIdMax);
    rem.port = mdbp_sql_column_int(row, 3);
    rem.type = mdbp_sql_column_int(row, 4);
    rem.serial = static_cast<std::uint32_t>(mdbp_sql_column_int64(row, 5)) & 0xFFFFFFu;
    rem.online = mdbp_sql_column_int(row, 6) != 0;
    rem.in1 = mdbp_sql_column_int(row, 7) != 0;
    rem.in2 = mdbp_sql_column_int(row, 8) != 0;
    rem.out1 = mdbp_sql_column_int(row, 9) != 0;
    rem.out2 = mdbp_sql_column_int(row, 10) != 0;
    rem.last_heartbeat_time = mdbp_sql_column_int64(row, 11);
    rem.last_heartbeat_value = mdbp_sql_column_int64(row, 12);
    return true;
}

#define REM_FROM "FROM rem LEFT JOIN memdb.rem_state ON memdb.rem_state.rem = rem.serial"

const DbQueryParts kParts{
    {{"rem.id"},
     {"rem.name"},
     {"rem.moduleid"},
     {"rem.port"},
     {"rem.type"},
     {"rem.serial"},
     {"rem.online"},
     {"IFNULL(memdb.rem_state.in1, 0)", "in1"},
     {"IFNULL(memdb.rem_state.in2, 0)", "in2"},
     {"IFNULL(memdb.rem_state.out1, 0)", "out1"},
     {"IFNULL(memdb.rem_state.out2, 0)", "out2"},
     {"IFNULL(memdb.rem_state.last_heartbeat_time, 0)", "last_heartbeat_time"},
     {"IFNULL(memdb.rem_state.last_heartbeat_value, 0)", "last_heartbeat_value"}},
    REM_FROM,
    "",
    "SELECT COUNT(DISTINCT rem.id)",
    "rem.name rem.moduleid rem.serial",
};

const DbEntity<RemRecord> kRem{kParts, REM_FROM, "rem.id", "SELECT COUNT(*) FROM rem", parse_rem};

constexpr const char *kPassageFields[] = {"out_pulse", "out_open",  "out_stop",   "out_close",
                                          "in_opened", "in_closed", "in_obstacle"};

// A serial below 1 has no ports of its own: its numbers would be board
// ports, which renumbering and deleting must never touch.
bool has_ports(std::uint32_t serial) { return rem_port(serial, 1) >= 16; }

// Every statement is scoped to the module the REM belongs to: another
// module's I/O with the same numbers is not this REM's.
void add_renumber(DbTransaction &t, const std::string &moduleid, std::uint32_t from, std::uint32_t to) {
    for (int n = 1; n <= 2; ++n) {
        const std::int32_t old_port = rem_port(from, n), new_port = rem_port(to, n);
        for (const char *field : kPassageFields) {
            const std::string sql = std::string("UPDATE passage SET ") + field + "_io = ? WHERE " + field +
                                    "_moduleid = ? AND " + field + "_io = ?";
            t.add(sql.c_str()).bind_int(1, new_port).bind_text(2, moduleid).bind_int(3, old_port);
        }
        t.add("UPDATE reader SET port = ? WHERE moduleid = ? AND port = ?")
            .bind_int(1, new_port)
            .bind_text(2, moduleid)
            .bind_int(3, old_port);
        t.add("UPDATE io_connection SET io = ? WHERE moduleid = ? AND io = ?")
            .bind_int(1, new_port)
            .bind_text(2, moduleid)
            .bind_int(3, old_port);
    }
}

#define REM_CONNECTIONS "SELECT id FROM io_connection WHERE moduleid = ? AND io IN (?, ?)"

void add_delete(DbTransaction &t, const RemRecord &rem) {
    if (has_ports(rem.serial)) {
        const std::int32_t p1 = rem_port(rem.serial, 1), p2 = rem_port(rem.serial, 2);
        for (const char *field : kPassageFields) {
            const std::string sql = std::string("UPDATE passage SET ") + field + "_moduleid = '', " + field +
                                    "_io = -1 WHERE " + field + "_moduleid = ? AND " + field + "_io IN (?, ?)";
            t.add(sql.c_str()).bind_text(1, rem.moduleid).bind_int(2, p1).bind_int(3, p2);
        }
        // The cascades of deleting an I/O connection, for all of them at once.
        const char *cascades[] = {
            "DELETE FROM scenario WHERE trigger_source IN (12, 13, 14) AND trigger_id IN (" REM_CONNECTIONS
            " AND type = 1)",
            "DELETE FROM scenario WHERE trigger_source IN (7, 8, 9) AND trigger_id IN (" REM_CONNECTIONS
            " AND type <> 1)",
            "UPDATE reader SET arm_input = 0 WHERE arm_input IN (" REM_CONNECTIONS " AND type <> 1)",
            "UPDATE reader SET scan_allowed_input = 0 WHERE scan_allowed_input IN (" REM_CONNECTIONS
            " AND type <> 1)",
            "UPDATE printer SET print_input = 0 WHERE print_input IN (" REM_CONNECTIONS " AND type <> 1)",
            "UPDATE printer SET condition_input = 0 WHERE condition_input IN (" REM_CONNECTIONS " AND type <> 1)",
            "DELETE FROM io_connection WHERE moduleid = ? AND io IN (?, ?)",
            "DELETE FROM reader WHERE moduleid = ? AND (port = ? OR port = ?)",
        };
        for (const char *sql : cascades)
            t.add(sql).bind_text(1, rem.moduleid).bind_int(2, p1).bind_int(3, p2);
    }
    t.add("DELETE FROM rem WHERE id = ?").bind_uid(1, rem.id);
}

bool write_local(const char *sql, const DbBindFn &bind) {
    DbStatement statement(sql);
    bind(statement);
    return statement.write_local();
}

} // namespace

const DbQueryParts &db_rem_query_parts() { return kParts; }

bool db_rem_create(RemRecord &rem) {
    rem.id = mdbp_uid_generate();
    DbStatement statement("INSERT INTO rem (id, name, moduleid, port, type, serial) VALUES (?,?,?,?,?,?)");
    statement.bind_uid(1, rem.id)
        .bind_text(2, rem.name)
        .bind_text(3, rem.moduleid)
        .bind_int(4, rem.port)
        .bind_int(5, rem.type)
        .bind_int64(6, rem.serial);
    return statement.run();
}

bool db_rem_update(const RemRecord &rem) {
    RemRecord old;
    if (!db_rem_get(rem.id, old))
        return false;
    DbTransaction t;
    t.add("UPDATE rem SET name = ?, moduleid = ?, port = ?, type = ?, serial = ? WHERE id = ?")
        .bind_text(1, rem.name)
        .bind_text(2, rem.moduleid)
        .bind_int(3, rem.port)
        .bind_int(4, rem.type)
        .bind_int64(5, rem.serial)
        .bind_uid(6, rem.id);
    if (old.id == rem.id && old.serial != rem.serial && has_ports(old.serial) && has_ports(rem.serial))
        add_renumber(t, old.moduleid, old.serial, rem.serial);
    return t.run();
}

bool db_rem_delete(std::int64_t id) { return db_rem_delete_list({id}); }

bool db_rem_delete_list(const std::vector<std::int64_t> &ids) {
    DbTransaction t;
    for (std::int64_t id : ids) {
        RemRecord rem;
        if (!db_rem_get(id, rem))
            return false;
        if (rem.id == 0)
            continue;
        add_delete(t, rem);
    }
    return t.run();
}

bool db_rem_get(std::int64_t id, RemRecord &rem) { return db_entity_get(kRem, id, rem); }

bool db_rem_get_by_serial(std::uint32_t serial, RemRecord &rem) {
    return db_entity_get_where(
        kRem, "WHERE rem.serial = ?", [serial](DbBinder &b) { b.bind_int64(1, serial); }, rem);
}

bool db_rem_get_all(const DbSink<RemRecord> &sink) { return db_entity_get_all(kRem, sink); }

bool db_rem_list_of_module(const std::string &moduleid, const DbSink<RemRecord> &sink) {
    return db_entity_list(
        kRem, "WHERE rem.moduleid = ?", [&moduleid](DbBinder &b) { b.bind_text(1, moduleid); }, sink);
}

bool db_rem_search(const std::string &searchstring, const DbSink<RemRecord> &sink) {
    return db_entity_search(kRem, searchstring, sink);
}

DbPage db_rem_page(const PageRequest &request, const DbSink<RemRecord> &sink, std::int64_t &page_count) {
    return db_entity_page(kRem, request, sink, page_count);
}

bool db_rem_set_online(std::int64_t id, bool online) {
    DbStatement statement("UPDATE rem SET online = ? WHERE id = ?");
    statement.bind_int(1, online ? 1 : 0).bind_uid(2, id);
    return statement.run();
}

bool db_rem_state_init(std::uint32_t serial, std::int64_t now_s) {
    return write_local("INSERT OR IGNORE INTO memdb.rem_state (rem) VALUES (?)",
                       [&](DbBinder &b) { b.bind_int64(1, serial); }) &&
           db_rem_state_heartbeat(serial, now_s, 0);
}

bool db_rem_state_heartbeat(std::uint32_t serial, std::int64_t now_s, std::int64_t value) {
    return write_local("UPDATE memdb.rem_state SET last_heartbeat_time = ?, last_heartbeat_value = ? WHERE rem = ?",
                       [&](DbBinder &b) { b.bind_int64(1, now_s).bind_int64(2, value).bind_int64(3, serial); });
}

bool db_rem_state_set(std::uint32_t serial, const char *which, bool state) {
    const std::string column(which);
    if (column != "in1" && column != "in2" && column != "out1" && column != "out2")
        return false;
    const std::string sql = "UPDATE memdb.rem_state SET " + column + " = ? WHERE rem = ?";
    return write_local(sql.c_str(), [&](DbBinder &b) { b.bind_int(1, state ? 1 : 0).bind_int64(2, serial); });
}

bool db_rem_store_pending(std::uint32_t serial, int relay, const RemPendingFeedback &p) {
    return write_local("REPLACE INTO memdb.rem_passage_flag (rem, io, time, object_type, object_id, action, "
                       "module_id, aux_port, state) VALUES (?,?,?,?,?,?,?,?,?)",
                       [&](DbBinder &b) {
                           b.bind_int64(1, serial)
                               .bind_int(2, relay)
                               .bind_int64(3, p.time_ms)
                               .bind_int(4, p.object_type)
                               .bind_uid(5, p.object_id)
                               .bind_int(6, p.action)
                               .bind_text(7, p.module_id)
                               .bind_int(8, p.aux_port)
                               .bind_int(9, p.state ? 1 : 0);
                       });
}

bool db_rem_take_pending(std::uint32_t serial, int relay, std::optional<RemPendingFeedback> &found) {
    found.reset();
    DbStatement statement("SELECT time, object_type, object_id, action, module_id, aux_port, state FROM "
                          "memdb.rem_passage_flag WHERE rem = ? AND io = ?");
    statement.bind_int64(1, serial).bind_int(2, relay);
    const bool read = statement.read([&](mdbp_row *row) {
        RemPendingFeedback p;
        p.time_ms = mdbp_sql_column_int64(row, 0);
        p.object_type = mdbp_sql_column_int(row, 1);
        p.object_id = mdbp_sql_column_uid(row, 2);
        p.action = mdbp_sql_column_int(row, 3);
        p.module_id = db_column_text(row, 4, kDbModuleIdMax);
        p.aux_port = mdbp_sql_column_int(row, 5);
        p.state = mdbp_sql_column_int(row, 6) != 0;
        found = p;
        return true;
    });
    if (!read)
        return false;
    if (found)
        write_local("DELETE FROM memdb.rem_passage_flag WHERE rem = ? AND io = ?",
                    [&](DbBinder &b) { b.bind_int64(1, serial).bind_int(2, relay); });
    return true;
}

bool db_rem_activated_relays(const std::string &moduleid, std::uint32_t serial, std::vector<int> &relays) {
    relays.clear();
    if (!has_ports(serial))
        return true;
    const std::int32_t p1 = rem_port(serial, 1), p2 = rem_port(serial, 2);
    DbStatement statement(
        "SELECT CASE WHEN out_pulse_moduleid = ?1 AND out_pulse_io IN (?2, ?3) THEN out_pulse_io ELSE out_open_io END "
        "FROM passage WHERE activated = 1 AND ((out_pulse_moduleid = ?1 AND out_pulse_io IN (?2, ?3)) OR "
        "(out_open_moduleid = ?1 AND out_open_io IN (?2, ?3)))");
    statement.bind_text(1, moduleid).bind_int(2, p1).bind_int(3, p2);
    return statement.read([&](mdbp_row *row) {
        relays.push_back(mdbp_sql_column_int(row, 0) & 0x0F);
        return true;
    });
}
