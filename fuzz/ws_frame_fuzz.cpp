// WebSocket frames from the network through the frame parser (in pieces,
// as reads deliver them) into the topic-message dispatcher, and topic
// messages straight into the dispatcher.
#include "../libtul/src/serv_test.h"

#include <libtul/log.h>
#include <libtul/serv.h>
#include <libtul/ws.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

void reply(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    res->borrowed = req->payload;
    res->len = static_cast<uint32_t>(req->payload_len);
    res->send = 1;
}

void json_reply(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    json_object_put(res->json);
    res->json = json_object_get(req->json);
    res->send = req->text;
}

int setup() {
    tul_log_setup("N", "stdout");
    tul_ws_set_max_message_size(64 * 1024);
    tul_serv_add_ws_route(TUL_SERV_WS_READ, "/v1/scenario/all", false, reply);
    tul_serv_add_ws_route(TUL_SERV_WS_CREATE, "/v1/user", true, json_reply);
    tul_serv_add_ws_route(TUL_SERV_WS_UPDATE, "/v1/user/{id:-?\\d{1,19}}", true, json_reply);
    tul_serv_add_ws_route(TUL_SERV_WS_DELETE, "/v1/{kind}", false, reply);
    tul_serv_test_prepare();
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int sink = setup();
    if (size < 1)
        return 0;
    tul_network_conn conn{};
    conn.fd = sink;

    // The whole input as one message.
    tul_ws ws;
    tul_ws_init(&ws, nullptr, tul_serv_test_ws_callback(), nullptr);
    std::vector<uint8_t> message(data + 1, data + size);
    tul_ws_msg msg{static_cast<uint32_t>(data[0] & 1) + 1, message.size(), message.data()};
    tul_serv_test_ws_callback()(&ws, &conn, &msg);

    // The input as a frame stream, in reads of a size the first byte picks.
    const size_t step = 1 + data[0] % 64;
    std::vector<uint8_t> stream(data + 1, data + size);
    for (size_t at = 0; at < stream.size(); at += step) {
        const size_t n = std::min(step, stream.size() - at);
        std::vector<uint8_t> piece(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        if (!tul_ws_handle_data(&ws, &conn, piece.data(), piece.size()))
            break;
    }
    tul_ws_free(&ws);
    return 0;
}
