// Bodies posted by HTTP readers and cameras: any JSON through the two
// handlers and the check of who may post without a token. Without a
// database every reader is unknown, so the walk ends at the lookup.
#include "readers/readers.h"

#include <json-c/json.h>
#include <libtul/log.h>
#include <libtul/types.h>

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (tul_log_setup("NONE", "/dev/null"), true);
    (void)quiet;
    if (size < 1)
        return 0;
    const bool axis = (data[0] & 1) != 0;
    json_object *body = tul_type_json_parse(reinterpret_cast<const char *>(data + 1), static_cast<int32_t>(size - 1));
    if (body == nullptr)
        return 0;
    const char *path = axis ? "/apiv1/reader/axis/scan" : "/apiv1/reader/scan";
    tul_serv_req req{};
    req.method = TUL_SERV_POST;
    req.raw_path = tul_str{path, static_cast<int32_t>(std::strlen(path))};
    req.path = req.raw_path;
    req.json = body;
    auto *peer = reinterpret_cast<sockaddr_in *>(&req.peer);
    peer->sin_family = AF_INET;
    peer->sin_addr.s_addr = htonl(0x7F000002);
    req.peer_len = sizeof(sockaddr_in);
    tul_serv_res res{};
    res.json = json_object_new_object();
    if (readers_request_is_from_device(req))
        __builtin_trap(); // no reader exists here
    if (axis)
        readers_rest_axis_scan(&req, &res);
    else
        readers_rest_http_scan(&req, &res);
    json_object_put(res.json);
    json_object_put(body);
    return 0;
}
