// Paths of the entity family.
#include "entity_family.h"
#include "route_registry.h"

#include <string>

namespace api_family {

// The flag before the handler is true for exactly those routes whose handler reads the JSON body.
// With the word "zone" the last path becomes /apiv1/zone/delete/list.
void register_rest(const EntityFamily &f, const RestHandlers &h) {
    const std::string base = std::string("/apiv1/") + f.word;
    if (f.all != nullptr)
        api_add_rest_route(TUL_SERV_GET, base + "/all", false, h.all);
    // The pattern follows uuid_ids, the same flag path_id looks at when it converts the text, so
    // both must keep agreeing.
    if (f.get != nullptr)
        api_add_rest_route(TUL_SERV_GET, base + "/" + (f.uuid_ids ? kApiUuidOrIdPattern : kApiIdPattern), false,
                           h.get);
    // The handler calls f.get without testing it for null, so this condition is what protects the
    // read back.
    if (f.create != nullptr && f.get != nullptr)
        api_add_rest_route(TUL_SERV_POST, base + "/create", true, h.create);
    if (f.update != nullptr && f.get != nullptr)
        api_add_rest_route(TUL_SERV_PUT, base + "/update", true, h.update);
    if (f.search != nullptr)
        api_add_rest_route(TUL_SERV_POST, base + "/search", true, h.search);
    if (f.page != nullptr)
        api_add_rest_route(TUL_SERV_POST, base + "/page", true, h.page);
    if (f.remove != nullptr)
        api_add_rest_route(TUL_SERV_DELETE, base + "/delete", true, h.remove);
    if (f.remove_list != nullptr)
        api_add_rest_route(TUL_SERV_DELETE, base + "/delete/list", true, h.remove_list);
}

void register_ws(const EntityFamily &f, const WsHandlers &h) {
    if (!f.ws)
        return;
    const std::string topic = f.topic;
    // No get is needed here, because the WebSocket create and update do not read the object back.
    if (f.create != nullptr)
        api_add_ws_route(TUL_SERV_WS_CREATE, topic, true, h.create);
    if (f.all != nullptr)
        api_add_ws_route(TUL_SERV_WS_READ, topic + "/all", false, h.read_all);
    // For "/v1/zone" this is "/v1/zone/byid" or the bare topic. The flag is true, unlike for the
    // REST read, since the id comes in the message.
    if (f.get != nullptr)
        api_add_ws_route(TUL_SERV_WS_READ, f.ws_read_byid ? topic + "/byid" : topic, true, h.read_one);
    if (f.update != nullptr)
        api_add_ws_route(TUL_SERV_WS_UPDATE, topic, true, h.update);
    if (f.remove != nullptr)
        api_add_ws_route(TUL_SERV_WS_DELETE, topic, true, h.remove);
}

} // namespace api_family
