// Requests from the network through the HTTP parser, the router with its
// slug expressions, the middleware and the answer, split into up to three
// reads as a client may deliver them.
#include "../libtul/src/serv_test.h"

#include <libtul/log.h>
#include <libtul/serv.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// The slug takes a hexadecimal id in five groups or a signed number of up to 19 digits, as in
// /apiv1/ticket/-42/state. Its expression has braces of its own, so the first closing brace is not
// the end of the slug.
constexpr const char *kTicket =
    "/apiv1/ticket/{id:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|-?\\d{1,19}}/state";

void answer(tul_serv_req *req, tul_serv_res *res) {
    json_object_object_add(res->json, "params", json_object_new_int(static_cast<int>(req->params.count)));
    tul_str id;
    tul_type_kv_pair_get_string(&id, &req->params, "id");
    // Routes such as / have no id, and the pointer is then null. The length is passed along
    // because a tul_str carries its own.
    if (id.ptr != nullptr)
        json_object_object_add(res->json, "id", json_object_new_string_len(id.ptr, id.len));
}

bool guard(tul_serv_req *req, tul_serv_res *res) {
    tul_str token;
    tul_type_kv_pair_get_string(&token, &req->cookies, "acs_token");
    // The length test comes first so that memcmp has eight bytes to read.
    if (req->path.len > 8 && memcmp(req->path.ptr, "/secure/", 8) == 0 && token.ptr == nullptr) {
        res->status = 401;
        return false;
    }
    return true;
}

int setup() {
    tul_log_setup("N", "stdout");
    tul_serv_set_request_limits(16 * 1024, 256 * 1024);
    tul_serv_add_rest_route(TUL_SERV_GET, "/", false, answer);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/hal/input/{id:\\d+}", false, answer);
    tul_serv_add_rest_route(TUL_SERV_PUT, "/apiv1/user/{id:-?\\d{1,19}}", true, answer);
    tul_serv_add_rest_route(TUL_SERV_GET, kTicket, false, answer);
    tul_serv_add_rest_route(TUL_SERV_POST, "/apiv1/echo", true, answer);
    tul_serv_add_rest_route(TUL_SERV_DELETE, "/secure/{name}", false, answer);
    tul_serv_add_rest_route(TUL_SERV_GET, "/seg/{a}-{b}", false, answer);
    tul_serv_add_middleware("guard", guard);
    tul_serv_test_prepare();
    // Answers are written to this descriptor, which is opened once and shared by all inputs.
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int sink = setup();
    if (size < 2)
        return 0;
    // The first two bytes choose where the stream is cut.
    const size_t body = size - 2;
    size_t first = data[0] % (body + 1);
    // With a body of 10 and bytes 25 and 20, first is 25 % 11 = 3 and second is 3 + 20 % 8 = 7,
    // giving pieces of 3, 4 and 3. The + 1 allows empty pieces and avoids a modulo by zero on an
    // empty body.
    size_t second = first + data[1] % (body - first + 1);
    std::vector<uint8_t> bytes(data + 2, data + size);
    void *conn = tul_serv_test_conn_new(sink, nullptr, 0);
    const size_t cuts[] = {0, first, second, body};
    for (int i = 0; i < 3; ++i) {
        // Each piece is a separate heap copy that dies after its turn, so reading past its end, or
        // keeping a pointer into it, shows under a memory checker.
        std::vector<uint8_t> piece(bytes.begin() + static_cast<long>(cuts[i]), bytes.begin() + static_cast<long>(cuts[i + 1]));
        if (!tul_serv_test_conn_feed(conn, piece.data(), piece.size()))
            break;
    }
    tul_serv_test_conn_free(conn);
    return 0;
}
