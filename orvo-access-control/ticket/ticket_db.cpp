#include "ticket_db.h"

#include "db/entity_common.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char *kTag = "TICKET";

// The thirty generic columns of a table, for select lists and writes.
std::vector<std::string> field_columns(const char *table) {
    std::vector<std::string> columns;
    for (const char *kind : {"int", "txt", "flt"})
        for (int i = 0; i < 10; ++i)
            columns.push_back(std::string(table) + "." + kind + "_field_" + std::to_string(i));
    return columns;
}

// Select items keep their texts by pointer; these live as long as the process.
const char *keep(std::string text) {
    static std::vector<std::unique_ptr<std::string>> texts;
    texts.push_back(std::make_unique<std::string>(std::move(text)));
    return texts.back()->c_str();
}

void add_template_items(std::vector<DbSelectItem> &items) {
    items.push_back({"ticket_template.id"});
    items.push_back({"ticket_template.name"});
    items.push_back({"ticket_template.type"});
    items.push_back({"ticket_template.title"});
    for (const std::string &column : field_columns("ticket_template"))
        items.push_back({keep(column)});
    items.push_back({"(SELECT group_concat(zone) FROM ticket_template_allowed_zone "
                     "WHERE ticket_template_allowed_zone.template = ticket_template.id)",
                     "allowed_zones"});
    items.push_back({"(SELECT group_concat(passage) FROM ticket_template_allowed_passage "
                     "WHERE ticket_template_allowed_passage.template = ticket_template.id)",
                     "allowed_passages"});
}

std::vector<std::int64_t> id_list(mdbp_row *row, int column) {
    std::vector<std::int64_t> ids;
    const std::string text = db_column_text(row, column, 4096);
    const char *p = text.c_str();
    while (*p != '\0') {
        char *end = nullptr;
        const long long id = std::strtoll(p, &end, 10);
        if (end == p)
            break;
        if (ids.size() == kTicketComponentsMax) {
            tul_log_error(kTag, "Ticket component array too large\n");
            break;
        }
        ids.push_back(id);
        p = *end == ',' ? end + 1 : end;
    }
    return ids;
}

void parse_fields(mdbp_row *row, int first, TicketFields &f) {
    for (int i = 0; i < 10; ++i) {
        f.ints[i] = mdbp_sql_column_int64(row, first + i);
        f.txts[i] = db_column_text(row, first + 10 + i, 255);
        f.flts[i] = mdbp_sql_column_double(row, first + 20 + i);
    }
}

void parse_template_at(mdbp_row *row, int first, TicketTemplateRecord &tpl) {
    tpl.id = mdbp_sql_column_uid(row, first);
    tpl.name = db_column_text(row, first + 1, kTicketNameMax);
    tpl.type = mdbp_sql_column_int(row, first + 2);
    tpl.title = db_column_text(row, first + 3, kTicketTitleMax);
    parse_fields(row, first + 4, tpl.f);
    tpl.allowed_zones = id_list(row, first + 34);
    tpl.allowed_passages = id_list(row, first + 35);
}

bool parse_template(mdbp_row *row, TicketTemplateRecord &tpl) {
    parse_template_at(row, 0, tpl);
    return true;
}

bool parse_ticket(mdbp_row *row, TicketRecord &ticket) {
    ticket.id = mdbp_sql_column_uid(row, 0);
    ticket.template_id = mdbp_sql_column_uid(row, 1);
    ticket.created = mdbp_sql_column_int64(row, 2);
    parse_fields(row, 3, ticket.f);
    parse_template_at(row, 33, ticket.tpl);
    return true;
}

const DbQueryParts &template_parts() {
    static const DbQueryParts parts = [] {
        DbQueryParts p;
        add_template_items(p.select);
        p.from = "FROM ticket_template";
        p.count = "SELECT COUNT(DISTINCT ticket_template.id)";
        p.searchable = "name title";
        return p;
    }();
    return parts;
}

const DbQueryParts &ticket_parts() {
    static const DbQueryParts parts = [] {
        DbQueryParts p;
        p.select.push_back({"ticket.id"});
        p.select.push_back({"ticket.template"});
        p.select.push_back({"ticket.created"});
        for (const std::string &column : field_columns("ticket"))
            p.select.push_back({keep(column)});
        add_template_items(p.select);
        p.from = "FROM ticket LEFT JOIN ticket_template ON ticket_template.id = ticket.template";
        p.count = "SELECT COUNT(DISTINCT ticket.id)";
        // The plate is what an operator looks a parked car up by.
        p.searchable = "ticket.id ticket.txt_field_0 ticket_template.name ticket_template.title";
        return p;
    }();
    return parts;
}

const DbEntity<TicketTemplateRecord> &template_entity() {
    static const DbEntity<TicketTemplateRecord> entity{template_parts(), "FROM ticket_template",
                                                       "ticket_template.id", "SELECT COUNT(*) FROM ticket_template",
                                                       parse_template};
    return entity;
}

const DbEntity<TicketRecord> &ticket_entity() {
    static const DbEntity<TicketRecord> entity{
        ticket_parts(), "FROM ticket LEFT JOIN ticket_template ON ticket_template.id = ticket.template", "ticket.id",
        "SELECT COUNT(*) FROM ticket", parse_ticket};
    return entity;
}

std::string fields_assignments() {
    std::string sql;
    for (const std::string &column : field_columns("x")) {
        sql += sql.empty() ? "" : ", ";
        sql += column.substr(2) + " = ?";
    }
    return sql;
}

std::string fields_names() {
    std::string sql;
    for (const std::string &column : field_columns("x"))
        sql += ", " + column.substr(2);
    return sql;
}

void bind_fields(DbBinder &b, int first, const TicketFields &f) {
    for (int i = 0; i < 10; ++i) {
        b.bind_int64(first + i, f.ints[i]);
        b.bind_text(first + 10 + i, f.txts[i]);
        b.bind_double(first + 20 + i, f.flts[i]);
    }
}

void add_lists(DbTransaction &t, const TicketTemplateRecord &tpl) {
    for (std::int64_t zone : tpl.allowed_zones)
        t.add("INSERT OR IGNORE INTO ticket_template_allowed_zone (template, zone) VALUES (?,?)")
            .bind_uid(1, tpl.id)
            .bind_uid(2, zone);
    for (std::int64_t passage : tpl.allowed_passages)
        t.add("INSERT OR IGNORE INTO ticket_template_allowed_passage (template, passage) VALUES (?,?)")
            .bind_uid(1, tpl.id)
            .bind_uid(2, passage);
}

const std::vector<const char *> kTemplateDelete = {
    "DELETE FROM ticket_template_allowed_zone WHERE template = ?",
    "DELETE FROM ticket_template_allowed_passage WHERE template = ?",
    "DELETE FROM ticket_template WHERE id = ?",
};

} // namespace

bool db_ticket_template_create(TicketTemplateRecord &tpl) {
    tpl.id = mdbp_uid_generate();
    static const std::string sql =
        "INSERT INTO ticket_template (id, name, type, title" + fields_names() + ") VALUES (?,?,?,?" +
        [] {
            std::string marks;
            for (int i = 0; i < 30; ++i)
                marks += ",?";
            return marks;
        }() +
        ")";
    DbTransaction t;
    auto entry = t.add(sql.c_str());
    entry.bind_uid(1, tpl.id).bind_text(2, tpl.name).bind_int(3, tpl.type).bind_text(4, tpl.title);
    bind_fields(entry, 5, tpl.f);
    add_lists(t, tpl);
    return t.run();
}

bool db_ticket_template_update(const TicketTemplateRecord &tpl) {
    static const std::string sql =
        "UPDATE ticket_template SET name = ?, type = ?, title = ?, " + fields_assignments() + " WHERE id = ?";
    DbTransaction t;
    auto entry = t.add(sql.c_str());
    entry.bind_text(1, tpl.name).bind_int(2, tpl.type).bind_text(3, tpl.title);
    bind_fields(entry, 4, tpl.f);
    entry.bind_uid(34, tpl.id);
    t.add(kTemplateDelete[0]).bind_uid(1, tpl.id);
    t.add(kTemplateDelete[1]).bind_uid(1, tpl.id);
    add_lists(t, tpl);
    return t.run();
}

bool db_ticket_template_delete(std::int64_t id) { return db_run_for_ids(kTemplateDelete, {id}); }

bool db_ticket_template_delete_list(const std::vector<std::int64_t> &ids) {
    return db_run_for_ids(kTemplateDelete, ids);
}

bool db_ticket_template_get(std::int64_t id, TicketTemplateRecord &tpl) {
    return db_entity_get(template_entity(), id, tpl);
}

bool db_ticket_template_get_all(const DbSink<TicketTemplateRecord> &sink) {
    return db_entity_get_all(template_entity(), sink);
}

bool db_ticket_template_get_by_type(std::int32_t type, const DbSink<TicketTemplateRecord> &sink) {
    return db_entity_list(
        template_entity(), "WHERE ticket_template.type = ? ORDER BY ticket_template.rowid",
        [type](DbBinder &b) { b.bind_int(1, type); }, sink);
}

bool db_ticket_template_count(std::int64_t &count) { return db_count(template_entity().count_sql, count); }

bool db_ticket_template_search(const std::string &searchstring, const DbSink<TicketTemplateRecord> &sink) {
    return db_entity_search(template_entity(), searchstring, sink);
}

DbPage db_ticket_template_page(const PageRequest &request, const DbSink<TicketTemplateRecord> &sink,
                               std::int64_t &page_count) {
    return db_entity_page(template_entity(), request, sink, page_count);
}

bool db_ticket_insert(const TicketRecord &ticket) {
    static const std::string sql = "INSERT INTO ticket (id, template, created" + fields_names() + ") VALUES (?,?,?" +
                                   [] {
                                       std::string marks;
                                       for (int i = 0; i < 30; ++i)
                                           marks += ",?";
                                       return marks;
                                   }() +
                                   ")";
    DbStatement statement(sql.c_str());
    statement.bind_uid(1, ticket.id).bind_uid(2, ticket.template_id).bind_int64(3, ticket.created);
    bind_fields(statement, 4, ticket.f);
    return statement.run();
}

bool db_ticket_get(std::int64_t id, TicketRecord &ticket) { return db_entity_get(ticket_entity(), id, ticket); }

bool db_ticket_get_all(const DbSink<TicketRecord> &sink) { return db_entity_get_all(ticket_entity(), sink); }

bool db_ticket_count(std::int64_t &count) { return db_count(ticket_entity().count_sql, count); }

bool db_ticket_search(const std::string &searchstring, const DbSink<TicketRecord> &sink) {
    return db_entity_search(ticket_entity(), searchstring, sink);
}

DbPage db_ticket_page(const PageRequest &request, const DbSink<TicketRecord> &sink, std::int64_t &page_count) {
    return db_entity_page(ticket_entity(), request, sink, page_count);
}

bool db_ticket_delete(std::int64_t id) { return db_run_with_id("DELETE FROM ticket WHERE id = ?", id); }

bool db_ticket_delete_list(const std::vector<std::int64_t> &ids) {
    return db_run_for_ids({"DELETE FROM ticket WHERE id = ?"}, ids);
}

bool db_ticket_delete_all() {
    DbStatement statement("DELETE FROM ticket");
    return statement.run();
}

bool db_ticket_delete_created_before(std::int64_t instant) {
    DbStatement statement("DELETE FROM ticket WHERE created <= ?");
    statement.bind_int64(1, instant);
    return statement.run();
}

bool db_ticket_set_state(std::int64_t id, std::int64_t state, std::int64_t now) {
    DbStatement statement("UPDATE ticket SET int_field_0 = ?, int_field_2 = ? WHERE id = ?");
    statement.bind_int64(1, state).bind_int64(2, now).bind_uid(3, id);
    return statement.run();
}

bool db_ticket_set_credits(std::int64_t id, double credits) {
    DbStatement statement("UPDATE ticket SET flt_field_0 = ? WHERE id = ?");
    statement.bind_double(1, credits).bind_uid(2, id);
    return statement.run();
}

bool db_ticket_get_by_plate(std::int64_t template_id, const std::string &plate, TicketRecord &ticket) {
    return db_entity_get_where(
        ticket_entity(), "WHERE ticket.template = ? AND ticket.txt_field_0 = ? ORDER BY ticket.rowid LIMIT 1",
        [&](DbBinder &b) { b.bind_uid(1, template_id).bind_text(2, plate); }, ticket);
}

bool db_ticket_plates(std::int64_t template_id, std::vector<TicketPlate> &plates) {
    plates.clear();
    DbStatement statement(
        "SELECT id, txt_field_0 FROM ticket WHERE template = ? AND txt_field_0 != '' ORDER BY rowid");
    statement.bind_uid(1, template_id);
    return statement.read([&](mdbp_row *row) {
        try {
            plates.push_back({mdbp_sql_column_uid(row, 0), db_column_text(row, 1, kTicketPlateMax)});
        } catch (const std::bad_alloc &) {
            tul_log_error("DB", "No memory for ticket plate (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
            return false;
        }
        return true;
    });
}

bool db_ticket_set_times(const std::vector<std::int64_t> &ids, std::int64_t valid_from, std::int64_t last_change) {
    DbTransaction t;
    for (std::int64_t id : ids)
        t.add("UPDATE ticket SET int_field_1 = ?, int_field_2 = ? WHERE id = ?")
            .bind_int64(1, valid_from)
            .bind_int64(2, last_change)
            .bind_uid(3, id);
    return t.run();
}

bool db_ticket_config_get(TicketConfigRecord &config) {
    config = TicketConfigRecord{};
    DbStatement statement("SELECT autopurge, autopurge_age FROM ticket_config WHERE id = 1");
    return statement.read([&](mdbp_row *row) {
        config.autopurge = mdbp_sql_column_int(row, 0) != 0;
        config.autopurge_age = mdbp_sql_column_int64(row, 1);
        return true;
    });
}

bool db_ticket_config_update(const TicketConfigRecord &config) {
    DbStatement statement("UPDATE ticket_config SET autopurge = ?, autopurge_age = ? WHERE id = 1");
    statement.bind_int(1, config.autopurge ? 1 : 0).bind_int64(2, config.autopurge_age);
    return statement.run();
}
