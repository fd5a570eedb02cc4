// The routes under /nbdv1/host.
#include "rest/routes.h"

#include "discovery/discovery.h"

#include <libtul/log.h>
#include <libtul/serv.h>

namespace {

constexpr const char *kTag = "KVRND";

// Handlers receive only the request and the response, so they reach the discovery through this
// pointer. It is not owned, and the object must outlive the server.
Discovery *g_discovery = nullptr;

void add_text(json_object *object, const char *key, const std::string &value) {
    json_object_object_add(object, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

// Releases the response's current JSON before replacing it, so that it does not leak. The same
// text goes to the log and to the client.
void refuse(tul_serv_res *res, const char *text) {
    tul_log_error(kTag, "%s\n", text);
    json_object_put(res->json);
    res->json = json_object_new_object();
    json_object_object_add(res->json, "err", json_object_new_string(text));
    res->status = 400;
}

// Takes over the caller's reference to `body`, which the handler must not release afterwards.
void reply(tul_serv_res *res, json_object *body) {
    json_object_put(res->json);
    res->json = body;
    res->status = 200;
}

// A missing body, a missing key and a value that is no string all give "", which a discovery query
// treats as matching anything.
std::string body_text(const tul_serv_req *req, const char *key) {
    json_object *value = nullptr;
    if (req->json == nullptr || !json_object_object_get_ex(req->json, key, &value) ||
        !json_object_is_type(value, json_type_string))
        return "";
    return json_object_get_string(value);
}

// A copy written once at registration and only read by the handlers, so it needs no lock.
LocalHost g_local;

void host_name(tul_serv_req *, tul_serv_res *res) {
    json_object *body = json_object_new_object();
    add_text(body, "name", g_local.name);
    add_text(body, "serial", g_local.serialno);
    reply(res, body);
}

// Blocks its thread while the look-up runs, about 900 ms by default when nobody answers, and
// longer if another look-up is ahead of it.
void host_lookup(tul_serv_req *req, tul_serv_res *res) {
    json_object *name = nullptr;
    if (req->json == nullptr || !json_object_object_get_ex(req->json, "name", &name) ||
        !json_object_is_type(name, json_type_string)) {
        refuse(res, "Missing 'name' field in lookup request");
        return;
    }
    HostAnswer answer;
    // A time-out and a failed broadcast are not told apart here: both give the client the same
    // 400.
    if (!g_discovery->lookup(json_object_get_string(name), answer)) {
        refuse(res, "Could not perform the host lookup");
        return;
    }
    json_object *body = json_object_new_object();
    add_text(body, "name", answer.name);
    add_text(body, "serialno", answer.serialno);
    add_text(body, "ipv4", answer.ipv4);
    add_text(body, "ipv6", answer.ipv6);
    reply(res, body);
}

// Without "class" and "type" every module that hears the query is asked to answer. Finding none is
// a success with an empty array; only a query that could not be sent is refused.
void host_discovery(tul_serv_req *req, tul_serv_res *res) {
    std::vector<HostAnswer> answers;
    if (!g_discovery->discover(body_text(req, "class"), body_text(req, "type"), answers)) {
        refuse(res, "Could not perform service discovery");
        return;
    }
    json_object *body = json_object_new_array();
    for (const HostAnswer &answer : answers) {
        json_object *entry = json_object_new_object();
        add_text(entry, "name", answer.name);
        add_text(entry, "serialno", answer.serialno);
        add_text(entry, "class", answer.device_class);
        add_text(entry, "type", answer.device_type);
        add_text(entry, "ipv4", answer.ipv4);
        add_text(entry, "ipv6", answer.ipv6);
        // The array takes over the entry's reference, so releasing the body releases all entries.
        json_object_array_add(body, entry);
    }
    reply(res, body);
}

} // namespace

// Must run before the server starts, and sets both globals before the first route is added,
// because the handlers use them without a test.
void routes_register(Discovery &discovery, const LocalHost &local) {
    g_discovery = &discovery;
    g_local = local;
    tul_serv_add_rest_route(TUL_SERV_GET, "/nbdv1/host/name", false, host_name);
    tul_serv_add_rest_route(TUL_SERV_POST, "/nbdv1/host/lookup", true, host_lookup);
    tul_serv_add_rest_route(TUL_SERV_POST, "/nbdv1/host/discovery", true, host_discovery);
}
