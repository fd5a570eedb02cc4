// The OpenAPI description made from the daemon's own route table and the
// guard's open paths.
#include "openapi.h"

#include "api/route_registry.h"
#include "auth/guard.h"

#include <libtul/serv.h>

#include <map>
#include <regex>
#include <string>

namespace {

json_object *str(const char *text) { return json_object_new_string(text); }
json_object *schema_ref(const std::string &name) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "$ref", json_object_new_string(("#/components/schemas/" + name).c_str()));
    return o;
}
json_object *array_of(json_object *items) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "type", str("array"));
    json_object_object_add(o, "items", items);
    return o;
}
json_object *json_content(json_object *schema) {
    json_object *media = json_object_new_object();
    json_object_object_add(media, "schema", schema);
    json_object *content = json_object_new_object();
    json_object_object_add(content, "application/json", media);
    return content;
}

const char *method_name(uint32_t method) {
    switch (method) {
    case TUL_SERV_GET: return "get";
    case TUL_SERV_PUT: return "put";
    case TUL_SERV_POST: return "post";
    case TUL_SERV_DELETE: return "delete";
    default: return nullptr;
    }
}

// The request and answer bodies of the standard family's routes; null
// schemas for the rest (a JSON object).
struct Bodies {
    json_object *request = nullptr;
    json_object *answer = nullptr;
    std::string family;
};

Bodies family_bodies(const std::string &path, uint32_t method) {
    static const std::regex family(R"(^/apiv1/([a-z_/]+?)/(all|create|update|search|page|delete|delete/list|\{id\}))"
                                   R"(($))");
    std::smatch m;
    Bodies b;
    if (!std::regex_match(path, m, family))
        return b;
    const std::string word = m[1], op = m[2];
    std::string entity = word;
    for (char &c : entity)
        if (c == '/')
            c = '_';
    b.family = entity;
    if (op == "all" && method == TUL_SERV_GET)
        b.answer = array_of(schema_ref(entity));
    else if (op == "{id}" && method == TUL_SERV_GET)
        b.answer = schema_ref(entity);
    else if ((op == "create" && method == TUL_SERV_POST) || (op == "update" && method == TUL_SERV_PUT))
        b.request = schema_ref(entity), b.answer = schema_ref(entity);
    else if (op == "search" && method == TUL_SERV_POST)
        b.request = schema_ref("SearchRequest"), b.answer = array_of(schema_ref(entity));
    else if (op == "page" && method == TUL_SERV_POST)
        b.request = schema_ref("PageRequest"), b.answer = schema_ref("Page");
    else if (op == "delete" && method == TUL_SERV_DELETE)
        b.request = schema_ref("IdRequest");
    else if (op == "delete/list" && method == TUL_SERV_DELETE)
        b.request = array_of(schema_ref("IdRequest"));
    else
        b.family.clear();
    return b;
}

json_object *schemas(const std::map<std::string, bool> &families) {
    json_object *s = json_object_new_object();
    auto object = [](std::initializer_list<std::pair<const char *, const char *>> props, bool open) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "type", str("object"));
        json_object *p = json_object_new_object();
        json_object *required = json_object_new_array();
        for (const auto &[name, type] : props) {
            json_object *t = json_object_new_object();
            json_object_object_add(t, "type", str(type));
            json_object_object_add(p, name, t);
            json_object_array_add(required, str(name));
        }
        json_object_object_add(o, "properties", p);
        json_object_object_add(o, "required", required);
        json_object_object_add(o, "additionalProperties", json_object_new_boolean(open));
        return o;
    };
    json_object_object_add(s, "Error", object({{"err", "integer"}, {"info", "string"}}, false));
    json_object_object_add(s, "IdRequest", object({{"id", "string"}}, false));
    json_object_object_add(s, "SearchRequest", object({{"searchstring", "string"}}, false));
    json_object *page = object({{"page_number", "integer"}, {"items_per_page", "integer"}, {"sort_rules", "array"},
                                {"searchstring", "string"}}, true);
    json_object_object_add(s, "PageRequest", page);
    json_object_object_add(s, "Page", object({{"data", "array"}, {"page_count", "integer"}}, false));
    for (const auto &[name, unused] : families) {
        (void)unused;
        json_object *o = object({{"id", "string"}}, true);
        json_object_object_add(o, "description",
                               json_object_new_string(("One " + name + ": the keys are the columns of its table, "
                                                       "ids as decimal text; no id when it is created.").c_str()));
        json_object_object_add(s, name.c_str(), o);
    }
    return s;
}

void openapi_get(tul_serv_req *, tul_serv_res *res) {
    json_object_put(res->json);
    res->json = openapi_document();
}

} // namespace

json_object *openapi_document() {
    json_object *doc = json_object_new_object();
    json_object_object_add(doc, "openapi", str("3.0.3"));
    json_object *info = json_object_new_object();
    json_object_object_add(info, "title", str("Access-control controller REST API"));
    json_object_object_add(info, "version", str("1"));
    json_object_object_add(doc, "info", info);
    json_object *paths = json_object_new_object();
    std::map<std::string, bool> families;
    for (const RegisteredRoute &r : api_registered_routes()) {
        const char *verb = method_name(r.method);
        if (r.kind != RouteKind::rest || verb == nullptr)
            continue;
        // "{id:regex}" (the regex may hold braces of its own) becomes "{id}".
        std::string path;
        std::string pattern;
        for (size_t i = 0; i < r.path.size(); ++i) {
            if (r.path[i] != '{') {
                path += r.path[i];
                continue;
            }
            const size_t colon = r.path.find(':', i);
            const size_t close = r.path.find('}', i);
            const size_t name_end = colon != std::string::npos && colon < close ? colon : close;
            const std::string name = r.path.substr(i + 1, name_end - i - 1);
            int depth = 0;
            size_t j = i;
            for (; j < r.path.size(); ++j) {
                if (r.path[j] == '{')
                    ++depth;
                else if (r.path[j] == '}' && --depth == 0)
                    break;
            }
            if (name_end == colon)
                pattern = r.path.substr(colon + 1, j - colon - 1);
            path += "{" + name + "}";
            i = j;
        }
        json_object *item = nullptr;
        if (!json_object_object_get_ex(paths, path.c_str(), &item)) {
            item = json_object_new_object();
            json_object_object_add(paths, path.c_str(), item);
        }
        Bodies bodies = family_bodies(path, r.method);
        if (!bodies.family.empty())
            families[bodies.family] = true;
        json_object *op = json_object_new_object();
        json_object_object_add(op, "operationId", json_object_new_string((std::string(verb) + path).c_str()));
        if (!pattern.empty()) {
            json_object *param = json_object_new_object();
            json_object_object_add(param, "name", str("id"));
            json_object_object_add(param, "in", str("path"));
            json_object_object_add(param, "required", json_object_new_boolean(true));
            json_object *schema = json_object_new_object();
            json_object_object_add(schema, "type", str("string"));
            json_object_object_add(schema, "pattern", json_object_new_string(("^(" + pattern + ")$").c_str()));
            json_object_object_add(param, "schema", schema);
            json_object *params = json_object_new_array();
            json_object_array_add(params, param);
            json_object_object_add(op, "parameters", params);
        }
        if (r.json && r.method != TUL_SERV_GET) {
            json_object *body = json_object_new_object();
            json_object_object_add(body, "required", json_object_new_boolean(true));
            json_object *obj = json_object_new_object();
            json_object_object_add(obj, "type", str("object"));
            json_object_object_add(body, "content", json_content(bodies.request ? bodies.request : obj));
            if (bodies.request)
                json_object_put(obj);
            json_object_object_add(op, "requestBody", body);
        }
        json_object *responses = json_object_new_object();
        json_object *ok = json_object_new_object();
        json_object_object_add(ok, "description", str("done"));
        if (bodies.answer)
            json_object_object_add(ok, "content", json_content(bodies.answer));
        json_object_object_add(responses, "200", ok);
        json_object *error = json_object_new_object();
        json_object_object_add(error, "description", str("refused: err and info"));
        json_object_object_add(error, "content", json_content(schema_ref("Error")));
        json_object_object_add(responses, "default", error);
        json_object_object_add(op, "responses", responses);
        const AuthOpenRule rule = auth_open_rule(r.path, r.method);
        json_object_object_add(op, "x-token", str(rule == AuthOpenRule::closed             ? "needed"
                                                  : rule == AuthOpenRule::open             ? "not needed"
                                                  : rule == AuthOpenRule::local_only       ? "not from this machine"
                                                  : rule == AuthOpenRule::until_first_user ? "not before the first user"
                                                                                           : "not for the reader itself"));
        if (rule != AuthOpenRule::closed)
            json_object_object_add(op, "security", json_object_new_array());
        json_object_object_add(item, verb, op);
    }
    json_object_object_add(doc, "paths", paths);
    json_object *components = json_object_new_object();
    json_object_object_add(components, "schemas", schemas(families));
    json_object *sec = json_object_new_object();
    json_object *cookie = json_object_new_object();
    json_object_object_add(cookie, "type", str("apiKey"));
    json_object_object_add(cookie, "in", str("cookie"));
    json_object_object_add(cookie, "name", str("acs_token"));
    json_object_object_add(sec, "token", cookie);
    json_object_object_add(components, "securitySchemes", sec);
    json_object_object_add(doc, "components", components);
    json_object *security = json_object_new_array();
    json_object *req = json_object_new_object();
    json_object_object_add(req, "token", json_object_new_array());
    json_object_array_add(security, req);
    json_object_object_add(doc, "security", security);
    return doc;
}

void openapi_register_route() { api_add_rest_route(TUL_SERV_GET, "/apiv1/openapi.json", false, openapi_get); }
