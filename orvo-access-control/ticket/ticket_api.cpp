// Ticket templates have the standard REST family; tickets have its reads
// and deletes, a create that may make no row (offline tickets) and a state
// set by the payment system.
#include "ticket_api.h"

#include "ticket_core.h"
#include "ticket_db.h"
#include "ticket_json.h"

#include "api/api_error.h"
#include "api/api_fields.h"
#include "api/entity_family.h"
#include "api/family_body.h"
#include "api/family_lists.h"
#include "api/route_registry.h"

#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <ctime>

namespace {

constexpr const char *kTag = "TICKET";

void answer(tul_serv_res *res, int code, json_object *object) {
    if (code != API_OK || object == nullptr) {
        if (object != nullptr)
            json_object_put(object);
        api_set_error(res, code != API_OK ? code : API_ERR_SYSTEM);
        return;
    }
    json_object_put(res->json);
    res->json = object;
}

// Templates.

int template_all(tul::JsonPtr &array) {
    return api_family::collect<TicketTemplateRecord>(db_ticket_template_get_all, ticket_template_to_json, array);
}

int template_get(int64_t id, tul::JsonPtr &object) {
    return api_family::read_one(db_ticket_template_get, ticket_template_to_json, id, object);
}

int template_create(json_object *body, int64_t &id) {
    TicketTemplateRecord tpl;
    const int code = ticket_template_from_json(body, false, tpl);
    if (code != API_OK)
        return code;
    if (!db_ticket_template_create(tpl))
        return API_ERR_DATABASE;
    id = tpl.id;
    return API_OK;
}

int template_update(json_object *body) {
    TicketTemplateRecord tpl;
    if (!api_fields::read_id(body, "id", tpl.id))
        return API_ERR_MISSING_PARAMETER;
    const int code = ticket_template_from_json(body, true, tpl);
    if (code != API_OK)
        return code;
    return db_ticket_template_update(tpl) ? API_OK : API_ERR_DATABASE;
}

int template_remove(int64_t id) { return db_ticket_template_delete(id) ? API_OK : API_ERR_DATABASE; }

int template_remove_list(const std::vector<int64_t> &ids) {
    return db_ticket_template_delete_list(ids) ? API_OK : API_ERR_DATABASE;
}

int template_search(const std::string &searchstring, tul::JsonPtr &array) {
    return api_family::collect<TicketTemplateRecord>(
        [&](const DbSink<TicketTemplateRecord> &sink) { return db_ticket_template_search(searchstring, sink); },
        ticket_template_to_json, array);
}

int template_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return api_family::collect_page<TicketTemplateRecord>(
        [&](const DbSink<TicketTemplateRecord> &sink, int64_t &count) {
            return db_ticket_template_page(request, sink, count);
        },
        ticket_template_to_json, array, page_count);
}

// Tickets.

int ticket_all(tul::JsonPtr &array) {
    return api_family::collect<TicketRecord>(db_ticket_get_all, ticket_to_json, array);
}

int ticket_get(int64_t id, tul::JsonPtr &object) {
    tul_log_info(kTag, "Client requested info about ticket id '%lli'\n", static_cast<long long>(id));
    TicketRecord ticket;
    if (!db_ticket_get(id, ticket))
        return API_ERR_DATABASE;
    if (ticket.id == 0 || ticket.id != id)
        return API_ERR_NOT_FOUND;
    object.reset(ticket_to_json(ticket));
    return object ? API_OK : API_ERR_SYSTEM;
}

int ticket_remove(int64_t id) { return db_ticket_delete(id) ? API_OK : API_ERR_DATABASE; }

int ticket_remove_list(const std::vector<int64_t> &ids) {
    return db_ticket_delete_list(ids) ? API_OK : API_ERR_DATABASE;
}

int ticket_search(const std::string &searchstring, tul::JsonPtr &array) {
    return api_family::collect<TicketRecord>(
        [&](const DbSink<TicketRecord> &sink) { return db_ticket_search(searchstring, sink); }, ticket_to_json, array);
}

int ticket_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return api_family::collect_page<TicketRecord>(
        [&](const DbSink<TicketRecord> &sink, int64_t &count) { return db_ticket_page(request, sink, count); },
        ticket_to_json, array, page_count);
}

} // namespace

const EntityFamily ticket_template_family{
    "ticket/template", "/v1/ticket/template", kTag, false, false, false, nullptr,
    template_all, template_get, template_create, template_update, template_remove, template_remove_list,
    template_search, template_page,
};

const EntityFamily ticket_family{
    "ticket", "/v1/ticket", kTag, true, false, false, nullptr,
    ticket_all, ticket_get, nullptr, nullptr, ticket_remove, ticket_remove_list, ticket_search, ticket_page,
};

namespace {

void rest_create(tul_serv_req *req, tul_serv_res *res) {
    std::int64_t tpl = 0, zone = 0, passage = 0, printer = 0;
    if (!api_fields::read_id(req->json, "template", tpl)) {
        tul_log_warning(kTag, "Missing template in new ticket object\n");
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    api_fields::read_id(req->json, "zone", zone);
    api_fields::read_id(req->json, "passage", passage);
    api_fields::read_id(req->json, "printer", printer);
    TicketRecord ticket;
    if (!ticket_create(tpl, zone, passage, printer, ticket) || !ticket_store(ticket)) {
        tul_log_error(kTag, "Could not create the new ticket according to the template\n");
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    json_object *object = ticket_to_json(ticket);
    if (object != nullptr) {
        // An offline ticket has no row: this answer is the only place its
        // code can be had, so the operator can hand it out.
        const std::string qr = ticket_qr_text(ticket);
        tul::json::add_text(object, "qr", qr);
    }
    answer(res, API_OK, object);
}

void rest_state(tul_serv_req *req, tul_serv_res *res) {
    const std::int64_t id = api_family::path_id(ticket_family, req);
    std::int64_t state = 0;
    if (!tul::json::read_int64(req->json, "state", state)) {
        tul_log_warning(kTag, "Missing state parameter\n");
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    TicketRecord ticket;
    if (!db_ticket_get(id, ticket)) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    if (ticket.id == 0) {
        api_set_error(res, API_ERR_NOT_FOUND);
        return;
    }
    if (ticket.tpl.type == TICKET_TYPE_OFFLINE) {
        tul_log_warning(kTag, "A Orvo simple QR ticket doesn't have a state parameter\n");
    } else {
        if (!db_ticket_set_state(id, state, static_cast<std::int64_t>(std::time(nullptr))) ||
            !db_ticket_get(id, ticket)) {
            api_set_error(res, API_ERR_DATABASE);
            return;
        }
    }
    answer(res, API_OK, ticket_to_json(ticket));
}

void rest_delete_all(tul_serv_req *, tul_serv_res *res) {
    if (!db_ticket_delete_all()) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    answer(res, API_OK, json_object_new_object());
}

void rest_config_get(tul_serv_req *, tul_serv_res *res) {
    TicketConfigRecord config;
    if (!db_ticket_config_get(config)) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    answer(res, API_OK, ticket_config_to_json(config));
}

void rest_config_put(tul_serv_req *req, tul_serv_res *res) {
    TicketConfigRecord config;
    if (!tul::json::read_bool(req->json, "autopurge", config.autopurge) ||
        !tul::json::read_int64(req->json, "autopurge_age", config.autopurge_age)) {
        tul_log_warning(kTag, "Missing parameter in ticket config object\n");
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    if (!db_ticket_config_update(config) || !db_ticket_config_get(config)) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    answer(res, API_OK, ticket_config_to_json(config));
}

} // namespace

void tickets_register_routes() {
    api_family_register_rest<ticket_template_family>();
    api_family_register_rest<ticket_family>();
    api_add_rest_route(TUL_SERV_POST, "/apiv1/ticket/create", true, rest_create);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/ticket/config", false, rest_config_get);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/ticket/config", true, rest_config_put);
    api_add_rest_route(TUL_SERV_PUT, std::string("/apiv1/ticket/") + kApiUuidOrIdPattern + "/state", true,
                       rest_state);
    api_add_rest_route(TUL_SERV_DELETE, "/apiv1/ticket/delete/all", false, rest_delete_all);
}
