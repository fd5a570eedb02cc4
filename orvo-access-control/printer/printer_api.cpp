// The printer entity over REST and WebSocket, print and test-print requests,
// and the reactions to printer rows changed anywhere in the cluster.
#include "printers.h"

#include "printer_db.h"

#include "api/api_error.h"
#include "api/api_fields.h"
#include "api/entity_family.h"
#include "api/family_body.h"
#include "api/family_lists.h"
#include "api/route_registry.h"
#include "db/records.h"
#include "dblink/db_events.h"
#include "olep/olep.h"

#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <string>

namespace {

constexpr const char *kTag = "PRINTER";

// The caller owns the returned object, and null means it could not be allocated. The run-time
// fields last_print_time, busy and printed_during_condition_input are left out. paper_low and
// fault are sent, but printer_from_request does not read them back, so a client can see them and
// not set them.
json_object *printer_to_json(const PrinterRecord &p) {
    tul::JsonPtr o(json_object_new_object());
    if (!o)
        return nullptr;
    json_object *j = o.get();
    api_fields::add_id(j, "id", p.id);
    api_fields::add_id(j, "fallback_device", p.fallback_device);
    tul::json::add_text(j, "name", p.name);
    tul::json::add_text(j, "moduleid", p.moduleid);
    tul::json::add_int(j, "connection_type", p.connection_type);
    tul::json::add_int(j, "driver", p.driver);
    tul::json::add_text(j, "address", p.address);
    api_fields::add_id(j, "template", p.template_id);
    api_fields::add_id(j, "print_input", p.print_input);
    api_fields::add_id(j, "condition_input", p.condition_input);
    api_fields::add_id(j, "passage", p.passage);
    api_fields::add_id(j, "zone", p.zone);
    tul::json::add_int(j, "retract_time", p.retract_time);
    json_object_object_add(j, "one_ticket_per_condition", json_object_new_boolean(p.one_ticket_per_condition));
    tul::json::add_int(j, "delay_between_prints", p.delay_between_prints);
    json_object_object_add(j, "paper_low", json_object_new_boolean(p.paper_low));
    json_object_object_add(j, "fault", json_object_new_boolean(p.fault));
    return o.release();
}

// Absent optional keys keep what the record holds (its defaults on create).
bool optional_id(json_object *body, const char *key, std::int64_t &out) {
    // A key that is present but refused by read_id still fails, so a malformed id is not taken for
    // an absent one.
    return tul::json::member(body, key) == nullptr || api_fields::read_id(body, key, out);
}

// Shared by create and update. The && chain stops at the first key that cannot be read and leaves
// p partly overwritten, so callers drop the record on any code but API_OK. An absent mandatory key
// and a value its reader refuses both give API_ERR_MISSING_PARAMETER, while a readable value out
// of range, such as retract_time -1, gives API_ERR_BAD_PARAMETER.
int printer_from_request(json_object *body, PrinterRecord &p) {
    using namespace tul::json;
    // Starts from the record's own value so that an absent key changes nothing, and is copied back
    // only after the range checks have passed.
    bool one = p.one_ticket_per_condition;
    const bool ok = api_fields::read_text(body, "name", kDbNameMax, p.name) &&
                    api_fields::read_text(body, "moduleid", kDbModuleIdMax, p.moduleid) &&
                    read_int32(body, "connection_type", p.connection_type) && read_int32(body, "driver", p.driver) &&
                    api_fields::read_text(body, "address", kPrinterAddressMax, p.address) &&
                    api_fields::read_id(body, "template", p.template_id) &&
                    optional_id(body, "fallback_device", p.fallback_device) &&
                    optional_id(body, "print_input", p.print_input) &&
                    optional_id(body, "condition_input", p.condition_input) &&
                    optional_id(body, "passage", p.passage) && optional_id(body, "zone", p.zone) &&
                    (member(body, "retract_time") == nullptr || read_int32(body, "retract_time", p.retract_time)) &&
                    (member(body, "one_ticket_per_condition") == nullptr ||
                     read_bool(body, "one_ticket_per_condition", one)) &&
                    (member(body, "delay_between_prints") == nullptr ||
                     read_int64(body, "delay_between_prints", p.delay_between_prints));
    if (!ok) {
        tul_log_warning(kTag, "Missing parameter in printer object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    // A printer cannot be its own fallback: id 7 with fallback_device 7 is refused. The test for
    // id 0 keeps a record that has no id yet and no fallback from matching itself as 0 == 0.
    if (p.retract_time < 0 || p.delay_between_prints < 0 || (p.id != 0 && p.fallback_device == p.id)) {
        tul_log_warning(kTag, "Invalid parameter in printer object\n");
        return API_ERR_BAD_PARAMETER;
    }
    p.one_ticket_per_condition = one;
    return API_OK;
}

int printer_all(tul::JsonPtr &array) {
    return api_family::collect<PrinterRecord>(db_printer_get_all, printer_to_json, array);
}

int printer_get(int64_t id, tul::JsonPtr &object) {
    return api_family::read_one(db_printer_get, printer_to_json, id, object);
}

// The new id is generated inside db_printer_create and handed to the caller only once the insert
// has succeeded.
int printer_create(json_object *body, int64_t &id) {
    PrinterRecord p;
    const int code = printer_from_request(body, p);
    if (code != API_OK)
        return code;
    if (!db_printer_create(p))
        return API_ERR_DATABASE;
    id = p.id;
    return API_OK;
}

// Reads the stored row before the body is applied, because db_printer_update writes all the
// configurable columns and keys absent from the body must keep their stored values. The mandatory
// keys have to be sent again even when they do not change.
int printer_update(json_object *body) {
    std::int64_t id = 0;
    if (!api_fields::read_id(body, "id", id))
        return API_ERR_MISSING_PARAMETER;
    PrinterRecord p;
    if (!db_printer_get(id, p))
        return API_ERR_DATABASE;
    // printer_from_request compares fallback_device with p.id, so the id must be in the record
    // before the body is read.
    p.id = id;
    const int code = printer_from_request(body, p);
    if (code != API_OK)
        return code;
    return db_printer_update(p) ? API_OK : API_ERR_DATABASE;
}

int printer_remove(int64_t id) { return db_printer_delete(id) ? API_OK : API_ERR_DATABASE; }

int printer_remove_list(const std::vector<int64_t> &ids) {
    return db_printer_delete_list(ids) ? API_OK : API_ERR_DATABASE;
}

// The lambda fixes searchstring, which leaves the sink-only call that collect expects from a
// source.
int printer_search(const std::string &searchstring, tul::JsonPtr &array) {
    return api_family::collect<PrinterRecord>(
        [&](const DbSink<PrinterRecord> &sink) { return db_printer_search(searchstring, sink); }, printer_to_json,
        array);
}

int printer_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return api_family::collect_page<PrinterRecord>(
        [&](const DbSink<PrinterRecord> &sink, int64_t &count) { return db_printer_page(request, sink, count); },
        printer_to_json, array, page_count);
}

// The same keys that printer_from_request reads without an absence check; the two must change
// together. The null entry ends the list.
const char *const kCreateRequired[] = {"name", "moduleid", "connection_type", "driver", "address", "template",
                                       nullptr};

// Initialised by position, so the handlers must stay in the order in which EntityFamily declares
// its members.
const EntityFamily printer_family{
    "printer",   "/v1/printer", kTag,           false,          true,           false,
    kCreateRequired,
    printer_all, printer_get,   printer_create, printer_update, printer_remove, printer_remove_list,
    printer_search, printer_page,
};

// Takes over the caller's reference to object in both outcomes: on an error it is released, on
// success it becomes the response body. A null object on success is answered with an empty JSON
// object.
void answer(tul_serv_res *res, int code, json_object *object) {
    if (code != API_OK) {
        if (object != nullptr)
            json_object_put(object);
        api_set_error(res, code);
        return;
    }
    // The response already holds a reference to its old body, which would leak if the pointer were
    // just overwritten.
    json_object_put(res->json);
    res->json = object != nullptr ? object : json_object_new_object();
}

// The printer must exist here; 40 for one that does not, 30 when the
// database cannot say.
int known_printer(std::int64_t id, PrinterRecord &p) {
    if (!db_printer_get(id, p))
        return API_ERR_DATABASE;
    // The read also succeeds for an unknown id, and only the zero id in the record tells the two
    // cases apart.
    return p.id == 0 ? API_ERR_PRINTER : API_OK;
}

// A zero id from the path is refused without asking the database. A request that did not fail is
// answered with API_OK even when nothing is printed; the boolean "printing" is true only for
// PRINTERS_PRINTING.
void rest_print(tul_serv_req *req, tul_serv_res *res) {
    const std::int64_t id = api_family::path_id(printer_family, req);
    PrinterRecord p;
    const int code = id == 0 ? API_ERR_PRINTER : known_printer(id, p);
    if (code != API_OK) {
        answer(res, code, nullptr);
        return;
    }
    const int result = printers_print_request(id, false);
    if (result == PRINTERS_FAILED) {
        answer(res, API_ERR_DATABASE, nullptr);
        return;
    }
    json_object *body = json_object_new_object();
    // If the object could not be allocated, answer still replies with success, but its empty
    // object lacks the "printing" key.
    if (body != nullptr)
        json_object_object_add(body, "printing", json_object_new_boolean(result == PRINTERS_PRINTING));
    answer(res, API_OK, body);
}

// An unknown printer gives API_ERR_NOT_FOUND here, where the print route gives API_ERR_PRINTER.
// The test itself goes out as an olep command, so the reply says that the command was issued and
// not that a ticket came out.
void rest_test(tul_serv_req *req, tul_serv_res *res) {
    const std::int64_t id = api_family::path_id(printer_family, req);
    PrinterRecord p;
    if (!db_printer_get(id, p)) {
        answer(res, API_ERR_DATABASE, nullptr);
        return;
    }
    if (p.id == 0) {
        answer(res, API_ERR_NOT_FOUND, nullptr);
        return;
    }
    olep_send_print_test_command(id);
    answer(res, API_OK, nullptr);
}

// Nothing is written to the response: a missing id is only logged, and the outcome of the print
// request is not passed back to the client.
void ws_print(tul_serv_ws_req *req, tul_serv_ws_res *) {
    std::int64_t id = 0;
    if (!api_fields::read_id(req->json, "id", id)) {
        tul_log_warning(kTag, "Missing id parameter\n");
        return;
    }
    printers_print_request(id, false);
}

void ws_test(tul_serv_ws_req *req, tul_serv_ws_res *) {
    std::int64_t id = 0;
    if (!api_fields::read_id(req->json, "id", id)) {
        tul_log_warning(kTag, "Missing id parameter\n");
        return;
    }
    olep_send_print_test_command(id);
}

// Reads the row afresh by id, so an event carries the state the database holds at that moment.
json_object *printer_read_json(int64_t id) { return api_family::read_existing(db_printer_get, printer_to_json, id); }

} // namespace

// The generic entity routes come from the family; print and test are added by hand with the id in
// the path.
void printers_register_rest_routes() {
    api_family_register_rest<printer_family>();
    api_add_rest_route(TUL_SERV_POST, std::string("/apiv1/printer/") + kApiIdPattern + "/print", true, rest_print);
    api_add_rest_route(TUL_SERV_POST, std::string("/apiv1/printer/") + kApiIdPattern + "/test", true, rest_test);
}

// These paths carry no id pattern, because ws_print and ws_test take the id from the message body.
void printers_register_ws_routes() {
    api_family_register_ws<printer_family>();
    api_add_ws_route(TUL_SERV_WS_CREATE, "/v1/printer/print", true, ws_print);
    api_add_ws_route(TUL_SERV_WS_CREATE, "/v1/printer/test", true, ws_test);
}

void printers_register_events() { db_events_register_entity(DB_ENTITY_PRINTER, {printer_read_json, nullptr, nullptr}); }
