// Templates keep their settings in generic columns; the tables below say
// which key of which type lives where.
#include "ticket_json.h"

#include "ticket_core.h"
#include "ticket_db.h"

#include "api/api_error.h"
#include "api/api_fields.h"
#include "db/records.h"

#include <libmdbp/uid.h>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <cstdio>
#include <vector>

namespace {

// Translates ticket templates, tickets and the purge settings between JSON objects and records.
// Field tables pair a JSON key with a value kind and a column number; maps_of picks the tables for
// a template type, and template reading and writing both walk them, so one table row serves both
// directions. Reading checks the common fields first, then the typed columns, the signing key and
// the id lists, and stops at the first error. Writing returns a new object, or null when it cannot
// be allocated.
constexpr const char *kTag = "TICKET";

// The kind decides which JSON type is accepted and which array holds the value: integer, format
// and boolean live in ints, number in flts.
enum class Kind { integer, format, text, number, boolean };

// The column is an index into the array chosen by the kind, so equal numbers need not clash: in
// kOffline both start_time_format (ints) and credits (flts) use column 0.
struct FieldMap {
    const char *key;
    Kind kind;
    int column;
    bool required;
};

const std::vector<FieldMap> kOffline = {
    {"start_time_format", Kind::format, OFFLINE_START_TIME_FORMAT, true},
    {"start_time", Kind::integer, OFFLINE_START_TIME, true},
    {"free_time_format", Kind::format, OFFLINE_FREE_TIME_FORMAT, true},
    {"free_time", Kind::integer, OFFLINE_FREE_TIME, true},
    {"max_pay_time_format", Kind::format, OFFLINE_MAX_PAY_TIME_FORMAT, true},
    {"max_pay_time", Kind::integer, OFFLINE_MAX_PAY_TIME, true},
    {"max_pay_grace_period", Kind::integer, OFFLINE_MAX_PAY_GRACE_PERIOD, true},
    {"leave_time_format", Kind::format, OFFLINE_LEAVE_TIME_FORMAT, true},
    {"leave_time", Kind::integer, OFFLINE_LEAVE_TIME, true},
    {"credits", Kind::number, TEMPLATE_CREDITS, true},
};

// Plate templates and ticket_to_json use this table too, so a key added here also becomes required
// for plate templates and appears in ticket answers.
const std::vector<FieldMap> kOnline = {
    {"free_time", Kind::integer, ONLINE_FREE_TIME, true},
    {"max_pay_time", Kind::integer, ONLINE_MAX_PAY_TIME, true},
    {"max_pay_grace_period", Kind::integer, ONLINE_MAX_PAY_GRACE_PERIOD, true},
    {"leave_time", Kind::integer, ONLINE_LEAVE_TIME, true},
    {"expiration_date", Kind::integer, ONLINE_EXPIRATION_DATE, true},
};

// Columns 5 to 7 follow the 0 to 4 of kOnline because a plate template fills the same ints array
// from both tables; an overlap would let one key overwrite another. The keys are optional, and an
// absent one leaves its column as it was, 0 in a fresh record.
const std::vector<FieldMap> kAnpr = {
    {"accuracy", Kind::integer, ANPR_ACCURACY, false},
    {"creation_option", Kind::integer, ANPR_CREATION_OPTION, false},
    {"free_exit", Kind::boolean, ANPR_FREE_EXIT, false},
};

// A type without tables gets an empty list, so the loops over it do nothing. The pointers refer to
// the constant tables above and are not owned by the caller.
std::vector<const std::vector<FieldMap> *> maps_of(int type) {
    switch (type) {
    case TICKET_TYPE_OFFLINE: return {&kOffline};
    case TICKET_TYPE_ONLINE: return {&kOnline};
    case TICKET_TYPE_ANPR: return {&kOnline, &kAnpr};
    default: return {};
    }
}

bool has_lists(int type) { return type == TICKET_TYPE_OFFLINE || type == TICKET_TYPE_ONLINE || type == TICKET_TYPE_ANPR; }

// Attaches a two-decimal text to the double, since json-c would otherwise print it in its own
// format: 2.5 is sent as 2.50.
void add_number2(json_object *o, const char *key, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    json_object_object_add(o, key, json_object_new_double_s(value, text));
}

// False means absent or of the wrong type, with the column left untouched; the caller looks the
// member up again to tell the two apart.
bool read_field(json_object *body, const FieldMap &m, TicketFields &f) {
    json_object *v = tul::json::member(body, m.key);
    if (v == nullptr)
        return false;
    switch (m.kind) {
    case Kind::integer:
    case Kind::format:
        if (!json_object_is_type(v, json_type_int))
            return false;
        f.ints[m.column] = json_object_get_int64(v);
        return true;
    case Kind::boolean:
        if (!json_object_is_type(v, json_type_boolean))
            return false;
        f.ints[m.column] = json_object_get_boolean(v) ? 1 : 0;
        return true;
    case Kind::number:
        // A whole amount such as 5 arrives as a JSON integer, so both number types are accepted.
        if (!json_object_is_type(v, json_type_double) && !json_object_is_type(v, json_type_int))
            return false;
        f.flts[m.column] = json_object_get_double(v);
        return true;
    case Kind::text: return false;
    }
    return false;
}

void write_field(json_object *o, const FieldMap &m, const TicketFields &f) {
    switch (m.kind) {
    case Kind::integer: json_object_object_add(o, m.key, json_object_new_int64(f.ints[m.column])); break;
    case Kind::format: json_object_object_add(o, m.key, json_object_new_int(ticket_time_format(f.ints[m.column]))); break;
    case Kind::boolean: json_object_object_add(o, m.key, json_object_new_boolean(f.ints[m.column] != 0)); break;
    case Kind::number: add_number2(o, m.key, f.flts[m.column]); break;
    case Kind::text: break;
    }
}

// The key must be present, but an empty array is accepted and clears the list. Entries after the
// eighth are neither stored nor checked, so ten ids give eight and no error. A bad entry ends the
// read with the earlier ids already in the vector.
int read_list(json_object *body, const char *key, std::vector<std::int64_t> &ids) {
    json_object *array = tul::json::member(body, key);
    if (array == nullptr)
        return API_ERR_MISSING_PARAMETER;
    if (!json_object_is_type(array, json_type_array)) {
        tul_log_error(kTag, "The component array must be of type array\n");
        return API_ERR_MISSING_PARAMETER;
    }
    ids.clear();
    const std::size_t n = json_object_array_length(array);
    for (std::size_t i = 0; i < n && ids.size() < kTicketComponentsMax; ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (item == nullptr ||
            !(json_object_is_type(item, json_type_int) || json_object_is_type(item, json_type_string)))
            return API_ERR_MISSING_PARAMETER;
        ids.push_back(mdbp_json_obj_to_uid(item));
    }
    return API_OK;
}

json_object *id_array(const std::vector<std::int64_t> &ids) {
    json_object *array = json_object_new_array();
    for (std::int64_t id : ids)
        json_object_array_add(array, mdbp_uid_to_json_obj(id));
    return array;
}

int missing(const char *what) {
    tul_log_warning(kTag, "Missing parameter in new ticket template object: %s\n", what);
    return API_ERR_MISSING_PARAMETER;
}

} // namespace

// The record is filled while the checks proceed, so after an error it can hold part of the new
// values and must not be stored. Its id is never set here, not even for an update.
int ticket_template_from_json(json_object *body, bool update, TicketTemplateRecord &tpl) {
    using api_fields::read_text;
    std::int32_t type = 0;
    if (!read_text(body, "name", kTicketNameMax, tpl.name))
        return missing("name");
    if (!tul::json::read_int32(body, "type", type))
        return missing("type");
    // Type 0 and type 5 are both refused before tpl.type is set, because the type selects the
    // tables and lists read below.
    if (type < 1 || type > 4) {
        tul_log_error(kTag, "Type %d is not a valid ticket type\n", type);
        return API_ERR_MISSING_PARAMETER;
    }
    tpl.type = type;
    if (!read_text(body, "title", kTicketTitleMax, tpl.title))
        return missing("title");
    if (!read_text(body, "subtitle", kTicketSubtitleMax, tpl.f.txts[TEMPLATE_SUBTITLE]))
        return missing("subtitle");
    if (!read_text(body, "message", kTicketMessageMax, tpl.f.txts[TEMPLATE_MESSAGE]))
        return missing("message");
    // An optional key may be absent but not malformed: a plate template without accuracy passes,
    // one with accuracy given as a string fails.
    for (const auto *map : maps_of(type))
        for (const FieldMap &m : *map)
            if (!read_field(body, m, tpl.f) && (m.required || tul::json::member(body, m.key) != nullptr))
                return missing(m.key);
    if (type == TICKET_TYPE_OFFLINE) {
        std::string &psk = tpl.f.txts[TEMPLATE_HMAC_PSK];
        const bool given = read_text(body, "hmac_psk", kTicketPskMax, psk);
        // Only an update without a key needs the stored record, and the body must then carry the
        // id. An unknown id reads as an empty record, whose empty key the check below refuses, as
        // it does for a create without a key.
        if (!given && update) {
            TicketTemplateRecord stored;
            std::int64_t id = 0;
            if (!api_fields::read_id(body, "id", id) || !db_ticket_template_get(id, stored))
                return API_ERR_MISSING_PARAMETER;
            psk = stored.f.txts[TEMPLATE_HMAC_PSK];
        }
        // An empty key signs tickets that anyone who knows the format can make.
        if (psk.empty())
            return missing("hmac_psk");
    }
    if (has_lists(type)) {
        int code = read_list(body, "allowed_zones", tpl.allowed_zones);
        if (code == API_OK)
            code = read_list(body, "allowed_passages", tpl.allowed_passages);
        if (code != API_OK)
            return code;
    }
    return API_OK;
}

json_object *ticket_template_to_json(const TicketTemplateRecord &tpl) {
    json_object *o = json_object_new_object();
    if (o == nullptr)
        return nullptr;
    api_fields::add_id(o, "id", tpl.id);
    tul::json::add_text(o, "name", tpl.name);
    json_object_object_add(o, "type", json_object_new_int(tpl.type));
    tul::json::add_text(o, "title", tpl.title);
    tul::json::add_text(o, "subtitle", tpl.f.txts[TEMPLATE_SUBTITLE]);
    tul::json::add_text(o, "message", tpl.f.txts[TEMPLATE_MESSAGE]);
    for (const auto *map : maps_of(tpl.type))
        for (const FieldMap &m : *map)
            write_field(o, m, tpl.f);
    if (has_lists(tpl.type)) {
        json_object_object_add(o, "allowed_zones", id_array(tpl.allowed_zones));
        json_object_object_add(o, "allowed_passages", id_array(tpl.allowed_passages));
    }
    return o;
}

json_object *ticket_to_json(const TicketRecord &t) {
    json_object *o = json_object_new_object();
    if (o == nullptr)
        return nullptr;
    const TicketTemplateRecord &tpl = t.tpl;
    // These are the ticket's own columns, while write_field gets the template's. The same number
    // means different things in each: column 0 of an online ticket is its state, column 0 of its
    // template the free time.
    const auto &v = t.f.ints;
    api_fields::add_id(o, "id", t.id);
    api_fields::add_id(o, "template", t.template_id);
    json_object_object_add(o, "type", json_object_new_int(tpl.type));
    tul::json::add_text(o, "title", tpl.title);
    auto add = [o](const char *key, std::int64_t value) { json_object_object_add(o, key, json_object_new_int64(value)); };
    // A ticket of another type, such as user QR, gets just the four keys above.
    if (tpl.type == TICKET_TYPE_OFFLINE) {
        add("created", t.created);
        tul::json::add_text(o, "subtitle", tpl.f.txts[TEMPLATE_SUBTITLE]);
        tul::json::add_text(o, "message", tpl.f.txts[TEMPLATE_MESSAGE]);
        json_object_object_add(o, "allowed_zones", id_array(tpl.allowed_zones));
        json_object_object_add(o, "allowed_passages", id_array(tpl.allowed_passages));
        add("rand", v[OFFLINE_RAND]);
        add("version", v[OFFLINE_VERSION]);
        add("start_time_type", ticket_time_type(v[OFFLINE_START_TYPE]));
        add("start_time", v[OFFLINE_START]);
        add("end_time_type", ticket_time_type(v[OFFLINE_END_TYPE]));
        add("end_time", v[OFFLINE_END]);
        add_number2(o, "credits", t.f.flts[TICKET_CREDITS]);
    } else if (tpl.type == TICKET_TYPE_ONLINE || tpl.type == TICKET_TYPE_ANPR) {
        tul::json::add_text(o, "subtitle", tpl.f.txts[TEMPLATE_SUBTITLE]);
        tul::json::add_text(o, "message", tpl.f.txts[TEMPLATE_MESSAGE]);
        // The settings in kAnpr are left out, so a plate ticket shows fewer settings than its
        // template does.
        for (const FieldMap &m : kOnline)
            write_field(o, m, tpl.f);
        json_object_object_add(o, "allowed_zones", id_array(tpl.allowed_zones));
        json_object_object_add(o, "allowed_passages", id_array(tpl.allowed_passages));
        add("state", v[ONLINE_STATE]);
        // For these types created is the valid-from column, which db_ticket_set_times can change;
        // offline tickets answer their created field instead.
        add("created", v[ONLINE_VALID_FROM]);
        add("last_state_change", v[ONLINE_LAST_STATE_CHANGE]);
        api_fields::add_id(o, "created_zone", v[ONLINE_CREATED_ZONE]);
        api_fields::add_id(o, "created_passage", v[ONLINE_CREATED_PASSAGE]);
        api_fields::add_id(o, "created_printer", v[ONLINE_CREATED_PRINTER]);
        if (tpl.type == TICKET_TYPE_ANPR)
            tul::json::add_text(o, "code", t.f.txts[TICKET_PLATE]);
    }
    return o;
}

json_object *ticket_config_to_json(const TicketConfigRecord &config) {
    json_object *o = json_object_new_object();
    if (o == nullptr)
        return nullptr;
    json_object_object_add(o, "autopurge", json_object_new_boolean(config.autopurge));
    json_object_object_add(o, "autopurge_age", json_object_new_int64(config.autopurge_age));
    return o;
}
