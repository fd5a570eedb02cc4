// The modules of the cluster over the REST API: list, add, rename,
// replace and remove.
#include "module_routes.h"

#include "dblink/members.h"
#include "module_db.h"

#include "api/api_error.h"
#include "api/api_fields.h"
#include "api/route_registry.h"

#include <libmdbp/status.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Turns HTTP requests into cluster and database calls and builds the JSON that describes each
// controller module. Every changing handler first runs its module_*_from_request function, which
// yields API_OK or an error code, so a bad body is answered before the cluster or the tables are
// touched. The listing reads the members, keeps the controllers and has module_to_json join each
// one with its heartbeat, port numbers and wired objects. The handlers share the cached controller
// count kept with the member list, which adding and deleting must drop.
constexpr const char *kTag = "MODULE";
// Eight leading characters and then an eight-character board name: "00a1b2c1orvhw002" is a module
// with board "orvhw002". The substr(8) calls further down depend on this split.
constexpr std::size_t kModuleIdLength = 16;
constexpr std::size_t kHostnameLimit = 127;
constexpr std::size_t kNameLimit = 63;
constexpr std::size_t kAddressLimit = 63;

} // namespace

// Checks run in a fixed order, and the first failure decides the answer: absent fields, unknown
// methods and a missing static address give API_ERR_MISSING_PARAMETER, while an empty host name or
// a port outside 0 to 65535 gives API_ERR_BAD_PARAMETER. After a failure m may be partly filled,
// so use it only on API_OK.
int module_new_from_request(json_object *body, ModuleNewRequest &m) {
    if (!api_fields::read_text(body, "name", kNameLimit, m.name) ||
        !api_fields::read_text(body, "hostname", kHostnameLimit, m.hostname) ||
        !tul::json::read_int32(body, "port", m.port) ||
        !tul::json::read_int32(body, "connection_method", m.connection_method) ||
        !tul::json::read_int32(body, "resolve_mechanism", m.resolve_mechanism)) {
        tul_log_warning(kTag, "Missing parameter in new module object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    if (m.connection_method != MDBP_CONNECTION_LAN && m.connection_method != MDBP_CONNECTION_BROKER) {
        tul_log_warning(kTag, "Connection method %d is unknown\n", m.connection_method);
        return API_ERR_MISSING_PARAMETER;
    }
    // Tests a range, not single values, so it relies on the static and KVR mechanisms being the
    // lowest and highest. A mechanism numbered outside them is refused until the bounds move.
    if (m.resolve_mechanism < MDBP_RESOLVE_STATIC || m.resolve_mechanism > MDBP_RESOLVE_KVR_NETWORK_DISCOVERY) {
        tul_log_warning(kTag, "Resolve mechanism %d is unknown\n", m.resolve_mechanism);
        return API_ERR_MISSING_PARAMETER;
    }
    // Read for every mechanism but required only for the static one. has_address lets module_new
    // pass a null address when the body gave none.
    m.has_address = api_fields::read_text(body, "resolved_address", kAddressLimit, m.address);
    if (m.resolve_mechanism == MDBP_RESOLVE_STATIC && !m.has_address) {
        tul_log_warning(kTag, "The 'resolved_address' parameter is required when using the static resolve "
                              "mechanism\n");
        return API_ERR_MISSING_PARAMETER;
    }
    // A member is known by its host name: without one the mesh would try
    // to provision whatever answers at the address.
    if (m.hostname.empty()) {
        tul_log_warning(kTag, "The 'hostname' parameter of a new module is empty\n");
        return API_ERR_BAD_PARAMETER;
    }
    // A port the mesh cannot use is the caller's mistake, not the cluster's.
    if (m.port < 0 || m.port > 65535) {
        tul_log_warning(kTag, "Module port %d is out of range\n", m.port);
        return API_ERR_BAD_PARAMETER;
    }
    return API_OK;
}

// The host name selects the member and the name is its new one; both must be present, even if the
// name is the only thing changing.
int module_update_from_request(json_object *body, std::string &hostname, std::string &name) {
    if (!api_fields::read_text(body, "hostname", kHostnameLimit, hostname) ||
        !api_fields::read_text(body, "name", kNameLimit, name)) {
        tul_log_warning(kTag, "Missing parameter in module object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    return API_OK;
}

namespace {

// A module id is exactly 16 characters: a longer text is not cut to one.
bool read_module_id(json_object *body, const char *key, std::string &out) {
    // The limit is one above the wanted length, so the 17 characters of "00beef99orvhw0022" cannot
    // pass as a valid id of 16.
    return api_fields::read_text(body, key, kModuleIdLength + 1, out) && out.size() == kModuleIdLength;
}

} // namespace

// An id of the wrong length is answered with the same code as an absent one. When the old id
// fails, the new one is not read at all, so neither output may be used after an error.
int module_replace_from_request(json_object *body, std::string &old_module, std::string &new_module) {
    if (!read_module_id(body, "old_module", old_module) || !read_module_id(body, "new_module", new_module)) {
        tul_log_warning(kTag, "Missing or invalid module id in module replace object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    return API_OK;
}

int module_delete_from_request(json_object *body, std::string &hostname) {
    if (!api_fields::read_text(body, "hostname", kHostnameLimit, hostname)) {
        tul_log_warning(kTag, "Missing parameter in module object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    return API_OK;
}

namespace {

// The ports each board model has, by kind, numbered from 1.
struct BoardPorts {
    const char *board;
    // Input comes before relay here, whereas module_port_kind numbers relay 0 and input 1. The
    // rows of kBoards are filled by position, so reordering these fields silently changes the port
    // counts.
    int input, relay, serial, can, wiegand, m40, m50;
};

// A board without a row here is still listed, but with no ports; a new board needs only a row.
constexpr BoardPorts kBoards[] = {
    // Six GPIO lines, each usable as input or output, and one USB serial port.
    {"orvhw001", 6, 6, 1, 0, 0, 0, 0},
    // Four inputs and outputs, two serial ports, one CAN port and two each
    // of the Wiegand, badge and keypad reader ports.
    {"orvhw002", 4, 4, 2, 1, 2, 2, 2},
};

// Returns null for an unknown board. The id must have at least eight characters, because substr
// throws std::out_of_range when it starts past the end.
const BoardPorts *board_of(const std::string &module_id) {
    const std::string board = module_id.substr(8);
    for (const BoardPorts &ports : kBoards)
        if (board == ports.board)
            return &ports;
    return nullptr;
}

// A count of 3 gives [1,2,3] and a count of 0 an empty array, not null; null means out of memory.
// The caller owns the result.
json_object *port_list(int count) {
    json_object *list = json_object_new_array();
    for (int port = 1; list != nullptr && port <= count; ++port)
        json_object_array_add(list, json_object_new_int(port));
    return list;
}

json_object *connections_json(const BoardPorts *ports) {
    // Stands in for an unknown board, so that the object keeps all its keys, each with an empty
    // list.
    const BoardPorts none{"", 0, 0, 0, 0, 0, 0, 0};
    const BoardPorts &p = ports != nullptr ? *ports : none;
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    const std::pair<const char *, int> kinds[] = {{"input", p.input}, {"relay", p.relay},     {"serial", p.serial},
                                                  {"can", p.can},     {"wiegand", p.wiegand}, {"m40", p.m40},
                                                  {"m50", p.m50}};
    // The object takes ownership of each list. A null list would be stored as a JSON null under
    // its key.
    for (const auto &[key, count] : kinds)
        json_object_object_add(object, key, port_list(count));
    return object;
}

// Keeps the order of the vector, and gives an empty array for a module with no devices. The result
// is null only when the array itself cannot be allocated; an entry that cannot be allocated is
// left out.
json_object *devices_json(const std::vector<ModuleDevice> &devices) {
    json_object *list = json_object_new_array();
    for (const ModuleDevice &device : devices) {
        if (list == nullptr)
            break;
        json_object *entry = json_object_new_object();
        if (entry == nullptr)
            continue;
        tul::json::add_text(entry, "type", device.type);
        tul::json::add_int(entry, "ctype", device.ctype);
        tul::json::add_int(entry, "conn", device.conn);
        api_fields::add_id(entry, "id", device.id);
        tul::json::add_text(entry, "name", device.name);
        json_object_array_add(list, entry);
    }
    return list;
}

// The format must take an int and then a string. The status is read at this moment, so call it
// straight after the failed call, before another library call can replace it.
void log_member_error(const char *format) { tul_log_error(kTag, format, mdbp_status(), mdbp_status_msg()); }

// The list is all or nothing: one module that cannot be described turns the whole answer into an
// error.
void module_all(tul_serv_req *, tul_serv_res *res) {
    std::vector<mdbp_member> members;
    if (!members_read(&members)) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    // Owned by the smart pointer until the release at the end, so the early returns free the
    // modules gathered so far.
    tul::JsonPtr list(json_object_new_array());
    if (!list) {
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    for (const mdbp_member &member : members) {
        if (!member_is_controller(member.hostname))
            continue;
        json_object *module = module_to_json(member);
        if (module == nullptr) {
            api_set_error(res, API_ERR_DATABASE);
            return;
        }
        json_object_array_add(list.get(), module);
    }
    // The swap waits until the list is complete, so the error returns above still find the
    // response's original object in place. The old object is released first, then ownership of the
    // list passes to the response.
    json_object_put(res->json);
    res->json = list.release();
}

void module_new(tul_serv_req *req, tul_serv_res *res) {
    ModuleNewRequest m;
    if (const int code = module_new_from_request(req->json, m); code != API_OK) {
        api_set_error(res, code);
        return;
    }
    const int added =
        mdbp_meta_add_member_auto_namespace(m.name.c_str(), nullptr, m.hostname.c_str(), m.port, m.connection_method,
                                            m.resolve_mechanism, m.has_address ? m.address.c_str() : nullptr);
    // Even a failed add may have reached the cluster.
    if (!added)
        log_member_error("Error adding member to the cluster (%d): %s\n");
    members_controller_count_drop();
    if (!added)
        api_set_error(res, API_ERR_DATABASE);
}

// Leaves the cached controller count alone, since a new display name does not change how many
// controllers there are.
void module_update(tul_serv_req *req, tul_serv_res *res) {
    std::string hostname, name;
    if (const int code = module_update_from_request(req->json, hostname, name); code != API_OK) {
        api_set_error(res, code);
        return;
    }
    if (!mdbp_meta_update_member(hostname.c_str(), name.c_str())) {
        log_member_error("Error updating cluster member (%d): %s\n");
        api_set_error(res, API_ERR_DATABASE);
    }
}

// Works on the database alone; the member list of the cluster is not changed here.
void module_replace(tul_serv_req *req, tul_serv_res *res) {
    std::string old_module, new_module;
    if (const int code = module_replace_from_request(req->json, old_module, new_module); code != API_OK) {
        api_set_error(res, code);
        return;
    }
    if (!module_db_replace(old_module, new_module)) {
        tul_log_error(kTag, "Could not replace module '%s' with module '%s'\n", old_module.c_str(), new_module.c_str());
        api_set_error(res, API_ERR_DATABASE);
    }
}

// Removes the member only. Objects wired to the module are not moved by this handler;
// module_replace does that.
void module_delete(tul_serv_req *req, tul_serv_res *res) {
    std::string hostname;
    if (const int code = module_delete_from_request(req->json, hostname); code != API_OK) {
        api_set_error(res, code);
        return;
    }
    const int deleted = mdbp_meta_delete_member(hostname.c_str());
    if (!deleted)
        log_member_error("Error deleting module from the cluster (%d): %s\n");
    // Dropped after a failed delete too, as in module_new, so that the next count reads the list
    // afresh.
    members_controller_count_drop();
    if (!deleted)
        api_set_error(res, API_ERR_DATABASE);
}

// Registered so that clients asking for it are not refused; the list is
// only served over REST.
void module_all_ws(tul_serv_ws_req *, tul_serv_ws_res *) {}

} // namespace

// The caller owns the result. Both database reads come before the object is created, so a failed
// read has nothing to free and no half-filled module is returned. The tests compare the order of
// the keys, so a new key must be added there at the same place.
json_object *module_to_json(const mdbp_member &member) {
    std::string module_id;
    if (!member_module_id(member.hostname, &module_id))
        return nullptr;
    ModuleOtaState ota;
    std::vector<ModuleDevice> devices;
    if (!module_db_ota_state(module_id, ota) || !module_db_devices(module_id, devices))
        return nullptr;
    tul::JsonPtr object(json_object_new_object());
    if (!object)
        return nullptr;
    json_object *o = object.get();
    tul::json::add_text(o, "type", module_id.substr(8));
    tul::json::add_text(o, "hostname", member.hostname);
    tul::json::add_text(o, "moduleid", module_id);
    tul::json::add_text(o, "serialno", member.serialno);
    tul::json::add_int(o, "ota_version", ota.current_version);
    tul::json::add_int(o, "ota_state", ota.ota_state);
    tul::json::add_int(o, "ota_target_version", ota.target_version);
    tul::json::add_int(o, "ota_steps", ota.steps);
    tul::json::add_text(o, "name", member.name);
    tul::json::add_text(o, "address", member.address);
    tul::json::add_int(o, "ping_time", member.ping_time);
    tul::json::add_bool(o, "online", member.online);
    tul::json::add_int(o, "role", member.role);
    tul::json::add_int(o, "term", member.term);
    tul::json::add_int(o, "log_index", member.log_index);
    tul::json::add_int(o, "port", member.port);
    tul::json::add_int(o, "connection_method", member.connection_method);
    tul::json::add_int(o, "resolve_mechanism", member.resolve_mechanism);
    json_object_object_add(o, "connections", connections_json(board_of(module_id)));
    json_object_object_add(o, "devices", devices_json(devices));
    return object.release();
}

// The flag is false for the listing and true for the four routes that change something.
void modules_register_rest_routes() {
    api_add_rest_route(TUL_SERV_GET, "/apiv1/module/all", false, module_all);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/module/update", true, module_update);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/module/new", true, module_new);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/module/replace", true, module_replace);
    api_add_rest_route(TUL_SERV_DELETE, "/apiv1/module/delete", true, module_delete);
}

void modules_register_ws_routes() { api_add_ws_route(TUL_SERV_WS_READ, "/v1/module/all", false, module_all_ws); }
