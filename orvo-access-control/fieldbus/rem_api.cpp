// The REM family, the field-bus routes and the reactions to changed REM
// rows.
#include "rem.h"
#include "rem_db.h"
#include "trb.h"

#include "api/api_error.h"
#include "api/api_fields.h"
#include "api/entity_family.h"
#include "api/family_lists.h"
#include "api/route_registry.h"
#include "db/records.h"
#include "dblink/db_events.h"

#include <libtul/log.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char *kTag = "REM";
constexpr const char *kProtocolTag = "PROTOCOL_REM";
constexpr int32_t kMaxBody = 65536;

json_object *rem_to_json(const RemRecord &rem) {
    json_object *o = json_object_new_object();
    if (o == nullptr)
        return nullptr;
    char serial[16];
    std::snprintf(serial, sizeof serial, "%06X", rem.serial);
    api_fields::add_id(o, "id", rem.id);
    tul::json::add_text(o, "name", rem.name);
    tul::json::add_text(o, "moduleid", rem.moduleid);
    tul::json::add_int(o, "port", rem.port);
    tul::json::add_int(o, "type", rem.type);
    tul::json::add_text(o, "serial", serial);
    tul::json::add_bool(o, "online", rem.online);
    // The mirrored I/O, known on the REM's own module only.
    tul::json::add_bool(o, "in1", rem.in1);
    tul::json::add_bool(o, "in2", rem.in2);
    tul::json::add_bool(o, "out1", rem.out1);
    tul::json::add_bool(o, "out2", rem.out2);
    return o;
}

bool parse_serial(json_object *body, uint32_t &serial) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(body, "serial", &value) || !json_object_is_type(value, json_type_string))
        return false;
    const char *text = json_object_get_string(value);
    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 16);
    if (*text == '\0' || *text == '-' || *text == '+' || end == nullptr || *end != '\0' || errno != 0) {
        tul_log_error(kTag, "Serial number '%s' is not valid hex data\n", text);
        return false;
    }
    if (parsed >= 0x1000000ull) {
        tul_log_error(kTag, "Serial number is bigger than 0xFFFFFF\n");
        return false;
    }
    serial = static_cast<uint32_t>(parsed);
    return true;
}

int rem_from_request(json_object *body, RemRecord &rem) {
    if (!api_fields::read_text(body, "name", kDbNameMax, rem.name) ||
        !api_fields::read_text(body, "moduleid", kDbModuleIdMax, rem.moduleid) ||
        !tul::json::read_int32(body, "port", rem.port) || !tul::json::read_int32(body, "type", rem.type) ||
        !parse_serial(body, rem.serial)) {
        tul_log_warning(kTag, "Missing parameter in REM object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    return API_OK;
}

int rem_all(tul::JsonPtr &array) { return api_family::collect<RemRecord>(db_rem_get_all, rem_to_json, array); }

int rem_get(int64_t id, tul::JsonPtr &object) {
    RemRecord rem;
    if (!db_rem_get(id, rem) || rem.id != id || id == 0)
        return API_ERR_DATABASE;
    object.reset(rem_to_json(rem));
    return object ? API_OK : API_ERR_DATABASE;
}

int rem_create(json_object *body, int64_t &id) {
    RemRecord rem;
    int code = rem_from_request(body, rem);
    if (code != API_OK)
        return code;
    RemRecord existing;
    if (!db_rem_get_by_serial(rem.serial, existing))
        return API_ERR_DATABASE;
    if (existing.id != 0) {
        tul_log_warning(kTag, "A REM with serial %06X exists already\n", rem.serial);
        return API_ERR_ALREADY_EXISTS;
    }
    if (!db_rem_create(rem))
        return API_ERR_DATABASE;
    id = rem.id;
    return API_OK;
}

int rem_update(json_object *body) {
    RemRecord rem;
    int code = rem_from_request(body, rem);
    if (code != API_OK)
        return code;
    if (!api_fields::read_id(body, "id", rem.id))
        return API_ERR_MISSING_PARAMETER;
    RemRecord existing;
    if (!db_rem_get(rem.id, existing) || existing.id != rem.id)
        return API_ERR_DATABASE;
    return db_rem_update(rem) ? API_OK : API_ERR_DATABASE;
}

int rem_remove(int64_t id) { return db_rem_delete(id) ? API_OK : API_ERR_DATABASE; }

int rem_remove_list(const std::vector<int64_t> &ids) { return db_rem_delete_list(ids) ? API_OK : API_ERR_DATABASE; }

int rem_search(const std::string &searchstring, tul::JsonPtr &array) {
    return api_family::collect<RemRecord>(
        [&](const DbSink<RemRecord> &sink) { return db_rem_search(searchstring, sink); }, rem_to_json, array);
}

int rem_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return api_family::collect_page<RemRecord>(
        [&](const DbSink<RemRecord> &sink, int64_t &count) { return db_rem_page(request, sink, count); }, rem_to_json,
        array, page_count);
}

constexpr const char *kRemRequired[] = {"name", "moduleid", "port", "type", "serial", nullptr};

const EntityFamily rem_family{
    "rem",   "/v1/rem",  kTag,       false,      true,           false,    kRemRequired, rem_all,
    rem_get, rem_create, rem_update, rem_remove, rem_remove_list, rem_search, rem_page,
};

// ---- the field-bus routes ----------------------------------------------

// Fields come from the JSON body for every method, GET included.
tul::JsonPtr body_of(const tul_serv_req *req) {
    if (req->json != nullptr)
        return tul::JsonPtr(json_object_get(req->json));
    if (req->body.ptr == nullptr || req->body.len <= 0 || req->body.len > kMaxBody)
        return tul::JsonPtr();
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr)
        return tul::JsonPtr();
    json_object *parsed = json_tokener_parse_ex(tok, req->body.ptr, req->body.len);
    json_tokener_free(tok);
    return tul::JsonPtr(parsed);
}

bool field(json_object *body, const char *key, int64_t &out) {
    json_object *value = nullptr;
    if (body == nullptr || !json_object_object_get_ex(body, key, &value))
        return false;
    if (json_object_is_type(value, json_type_int)) {
        out = json_object_get_int64(value);
        return true;
    }
    if (json_object_is_type(value, json_type_string)) {
        // Serials and addresses are written in hexadecimal elsewhere.
        const char *text = json_object_get_string(value);
        char *end = nullptr;
        errno = 0;
        const long long parsed = std::strtoll(text, &end, 16);
        if (*text == '\0' || *end != '\0' || errno != 0)
            return false;
        out = parsed;
        return true;
    }
    return false;
}

struct Fields {
    bool ok = true;
    int64_t get(json_object *body, const char *key) {
        int64_t v = 0;
        if (!field(body, key, v))
            ok = false;
        return v;
    }
};

void finish(tul_serv_res *res, bool sent) {
    if (!sent)
        api_set_error(res, API_ERR_SYSTEM);
}

void missing(tul_serv_res *res) {
    tul_log_warning(kProtocolTag, "Missing parameter\n");
    api_set_error(res, API_ERR_MISSING_PARAMETER);
}

template <trb_link_command C> void link_route(tul_serv_req *, tul_serv_res *res) {
    finish(res, trb_send_link_command(C));
}

uint8_t mac_device_type(int64_t type) {
    if ((type >= 1 && type <= 11) || type == 13 || type == 14 || (type >= 16 && type <= 24))
        return static_cast<uint8_t>(type);
    return 255;
}

void arp_reply(tul_serv_req *req, tul_serv_res *res) {
    tul::JsonPtr body = body_of(req);
    Fields f;
    const int64_t serial = f.get(body.get(), "device_serial");
    const int64_t video = f.get(body.get(), "video_sources");
    const int64_t type = f.get(body.get(), "mac_device_type");
    if (!f.ok)
        return missing(res);
    finish(res, trb_send_arp_reply(static_cast<uint32_t>(serial), static_cast<uint8_t>(video), mac_device_type(type)));
}

template <bool (*Send)(uint32_t, uint32_t)> void serial_address_route(tul_serv_req *req, tul_serv_res *res) {
    tul::JsonPtr body = body_of(req);
    Fields f;
    const int64_t serial = f.get(body.get(), "device_serial");
    const int64_t address = f.get(body.get(), "l3_address");
    if (!f.ok)
        return missing(res);
    finish(res, Send(static_cast<uint32_t>(serial), static_cast<uint32_t>(address)));
}

void query_address(tul_serv_req *req, tul_serv_res *res) {
    tul::JsonPtr body = body_of(req);
    Fields f;
    const int64_t serial = f.get(body.get(), "device_serial");
    if (!f.ok)
        return missing(res);
    finish(res, trb_send_query_l3_address(static_cast<uint32_t>(serial)));
}

bool send_rem(int64_t serial, uint16_t id, std::initializer_list<uint8_t> data) {
    return trb_send_rem(static_cast<uint32_t>(serial) & 0xFFFFFFu, id, data.begin(), data.size());
}

uint8_t reader_type(int64_t type) {
    if (type < 1 || type > 2) {
        tul_log_warning(kProtocolTag, "Reader type %04X is not supported\n", static_cast<unsigned>(type));
        return 1;
    }
    return static_cast<uint8_t>(type);
}

void get_relay(tul_serv_req *req, tul_serv_res *res) {
    tul::JsonPtr body = body_of(req);
    Fields f;
    const int64_t serial = f.get(body.get(), "device_serial");
    const int64_t relay = f.get(body.get(), "relay");
    if (!f.ok)
        return missing(res);
    finish(res, send_rem(serial, 2, {static_cast<uint8_t>(relay)}));
}

void put_relay(tul_serv_req *req, tul_serv_res *res) {
    tul::JsonPtr body = body_of(req);
    Fields f;
    const int64_t serial = f.get(body.get(), "device_serial");
    const int64_t relay = f.get(body.get(), "relay");
    int64_t cmd = f.get(body.get(), "cmd");
    const int64_t time = f.get(body.get(), "time");
    if (!f.ok)
        return missing(res);
    if (cmd < 1 || cmd > 5) {
        tul_log_warning(kProtocolTag, "Relay command %04X is not supported\n", static_cast<unsigned>(cmd));
        cmd = 2;
    }
    const uint32_t t = time < 0 ? 0u : static_cast<uint32_t>(time);
    finish(res, send_rem(serial, 1,
                         {static_cast<uint8_t>(relay), static_cast<uint8_t>(cmd), static_cast<uint8_t>(t >> 24),
                          static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)}));
}

void get_input(tul_serv_req *req, tul_serv_res *res) {
    tul::JsonPtr body = body_of(req);
    Fields f;
    const int64_t serial = f.get(body.get(), "device_serial");
    const int64_t input = f.get(body.get(), "input");
    if (!f.ok)
        return missing(res);
    finish(res, send_rem(serial, 4, {static_cast<uint8_t>(input)}));
}

void get_reader(tul_serv_req *req, tul_serv_res *res) {
    tul::JsonPtr body = body_of(req);
    Fields f;
    const int64_t serial = f.get(body.get(), "device_serial");
    const int64_t type = f.get(body.get(), "reader_type");
    const int64_t number = f.get(body.get(), "reader_number");
    if (!f.ok)
        return missing(res);
    finish(res, send_rem(serial, 7, {reader_type(type), static_cast<uint8_t>(number)}));
}

void put_reader(tul_serv_req *req, tul_serv_res *res) {
    tul::JsonPtr body = body_of(req);
    Fields f;
    const int64_t serial = f.get(body.get(), "device_serial");
    const int64_t type = f.get(body.get(), "reader_type");
    int64_t cmd = f.get(body.get(), "cmd");
    const int64_t number = f.get(body.get(), "reader_number");
    if (!f.ok)
        return missing(res);
    if (cmd < 1 || cmd > 8) {
        tul_log_warning(kProtocolTag, "Reader command %04X is not supported\n", static_cast<unsigned>(cmd));
        cmd = 4;
    }
    finish(res, send_rem(serial, 6,
                         {reader_type(type), static_cast<uint8_t>(number), static_cast<uint8_t>(cmd), 0, 0, 0, 0}));
}

void reset_rem(tul_serv_req *req, tul_serv_res *res) {
    tul::JsonPtr body = body_of(req);
    Fields f;
    const int64_t serial = f.get(body.get(), "device_serial");
    if (!f.ok)
        return missing(res);
    finish(res, send_rem(serial, 0xF0, {0xFF}));
}

} // namespace

json_object *rem_read_json(int64_t id) { return api_family::read_existing(db_rem_get, rem_to_json, id); }

void rem_register_rest_routes() {
    api_family_register_rest<rem_family>();
    api_add_rest_route(TUL_SERV_GET, "/apiv1/protocol/discovery", false, link_route<TRB_LINK_DISCOVERY>);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/protocol/rem/relay/{id:\\d+}", false, get_relay);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/protocol/rem/input/{id:\\d+}", false, get_input);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/protocol/rem/reader/{id:\\d+}", false, get_reader);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/protocol/arpreply", true, arp_reply);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/protocol/assign/l3addr", true,
                       serial_address_route<trb_send_assign_l3_address>);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/protocol/reply/l3addr", true,
                       serial_address_route<trb_send_reply_l3_address>);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/protocol/query/l3addr", true, query_address);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/protocol/rem/relay/{id:\\d+}", true, put_relay);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/protocol/rem/reader/{id:\\d+}", true, put_reader);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/protocol/rem/reset", true, reset_rem);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/protocol/progr/start", true, link_route<TRB_LINK_PROGRAMMING_START>);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/protocol/progr/stop", true, link_route<TRB_LINK_PROGRAMMING_STOP>);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/protocol/deviceprogr/start", true,
                       link_route<TRB_LINK_DEVICE_PROGRAMMING_START>);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/protocol/deviceprogr/stop", true,
                       link_route<TRB_LINK_DEVICE_PROGRAMMING_STOP>);
}

void rem_register_ws_routes() { api_family_register_ws<rem_family>(); }

void rem_register_events() { db_events_register_entity(DB_ENTITY_REM, {rem_read_json, rem_init, nullptr}); }
