// Topic messages over WebSocket: dispatch to the topic routes, replies and
// broadcasts to every connected client.
#include "serv_internal.h"
#include "ws_internal.h"

#include <libtul/log.h>
#include <libtul/serv.h>
#include <libtul/ws.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace tul::serv {

namespace {

constexpr const char *kTag = "WS";
// Bytes in front of the topic: one for the method, one for the result and two for the topic
// length.
constexpr size_t kHead = 4;

const char *method_name(uint32_t method) {
    switch (method) {
    case TUL_SERV_WS_CREATE: return "CREATE";
    case TUL_SERV_WS_READ: return "READ";
    case TUL_SERV_WS_UPDATE: return "UPDATE";
    case TUL_SERV_WS_DELETE: return "DELETE";
    default: return "UNSUPPORTED";
    }
}

void encode_into(uint8_t *message, uint32_t method, uint32_t result, const char *topic, size_t topic_len,
                 const void *data, uint64_t len);

// method, result, topic length (big-endian), topic, data.
uint8_t *encode(uint32_t method, uint32_t result, const char *topic, size_t topic_len, const void *data,
                uint64_t len, uint64_t &size) {
    // The size goes back by reference for the send call, but it only means something when the
    // returned buffer is not null.
    size = kHead + topic_len + len;
    auto *message = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
    if (message == nullptr) {
        tul_log_error("SERV", "No memory for ws message (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return nullptr;
    }
    encode_into(message, method, result, topic, topic_len, data, len);
    return message;
}

// The caller provides kHead + topic_len + len bytes. Method and result keep only their low byte.
// The topic length has two bytes, high byte first, so a 300-byte topic is written as 0x01 0x2c;
// both paths that lead here keep topic_len at 0xffff or below, since a longer one would no longer
// match the bytes copied.
void encode_into(uint8_t *message, uint32_t method, uint32_t result, const char *topic, size_t topic_len,
                 const void *data, uint64_t len) {
    message[0] = static_cast<uint8_t>(method);
    message[1] = static_cast<uint8_t>(result);
    message[2] = static_cast<uint8_t>(topic_len >> 8);
    message[3] = static_cast<uint8_t>(topic_len);
    if (topic_len > 0)
        memcpy(message + kHead, topic, topic_len);
    // A broadcast may pass a null pointer with length zero, and memcpy must not be given null even
    // for zero bytes.
    if (len > 0)
        memcpy(message + kHead + topic_len, data, static_cast<size_t>(len));
}

// One frame for every client: each send queue holds a reference to it.
struct Broadcast {
    // Holds header and message together. The buffer lives until the last holder lets go, so the
    // job itself can leave the stack after the broadcast.
    tul::net::Shared frame;
    size_t len;
};

// Runs for one client of the loop. It returns nothing, so a client whose send fails cannot stop
// the round for the others; a connection without WebSocket state is skipped.
void send_to(tul_network_conn *conn, void *arg, void *) {
    auto *job = static_cast<const Broadcast *>(arg);
    auto *ws = static_cast<tul_ws *>(conn->user_data);
    if (ws != nullptr)
        tul::ws::write_shared_frame(ws, conn, job->frame, job->len);
}

// Picks the payload in a fixed order: data the handler handed over, then data it only lent, then
// the JSON object as text. encode copies it, so the source may go away once this returns.
void send_reply(tul_ws *ws, tul_network_conn *conn, tul_serv_ws_res &res) {
    const void *data = res.data != nullptr ? res.data : res.borrowed;
    uint64_t len = res.len;
    size_t json_len = 0;
    if (data == nullptr) {
        // The text belongs to res.json, which therefore has to live until encode has copied it.
        data = json_object_to_json_string_length(res.json, JSON_C_TO_STRING_PLAIN, &json_len);
        len = json_len;
    }
    const char *topic = res.topic.ptr != nullptr ? res.topic.ptr : "";
    // A negative length marks a terminated string that still has to be measured.
    size_t topic_len = res.topic.ptr == nullptr ? 0 : res.topic.len < 0 ? strlen(topic) : static_cast<size_t>(res.topic.len);
    if (topic_len > 0xffff)
        topic_len = 0xffff;
    uint64_t size = 0;
    uint8_t *message = encode(res.method, res.result, topic, topic_len, data, len, size);
    if (message != nullptr)
        tul_ws_send_and_free_binary_frame(ws, conn, message, size);
}

} // namespace

// Checks a message, finds its route, runs the handler on the calling thread and sends the reply if
// the handler asked for one. A message refused on the way gets no answer; the sender sees nothing.
void ws_topic_message(tul_ws *ws, tul_network_conn *conn, tul_ws_msg *msg) {
    Server &s = server();
    if (!s.ws || s.ws->empty() || !s.started.load() || msg == nullptr)
        return;
    // Must come before the header bytes are read. It also keeps the unsigned msg->len - kHead
    // below from wrapping.
    if (msg->len < kHead) {
        tul_log_warning("SERV", "Websocket message to small\n");
        return;
    }
    const uint8_t *bytes = msg->data;
    const uint32_t method = bytes[0];
    const uint32_t result = bytes[1];
    const uint64_t topic_len = static_cast<uint64_t>(bytes[2]) << 8 | bytes[3];
    if (method < 1 || method > 4) {
        tul_log_warning(kTag, "Websocket method %02X unsupported\n", method);
        return;
    }
    if (result != 0x00 && result != 0x01 && result != 0xff) {
        tul_log_warning(kTag, "Websocket result %02X unsupported\n", result);
        return;
    }
    // Compared with what is left after the header: a 10-byte message has 6 bytes left, so a topic
    // length of 7 is refused and 6 leaves an empty payload.
    if (topic_len > msg->len - kHead) {
        tul_log_warning(kTag, "Topic length bigger than ws message\n");
        return;
    }
    if (topic_len == 0) {
        tul_log_warning(kTag, "Empty websocket topics not allowed\n");
        return;
    }
    tul_serv_ws_req req{};
    req.method = method;
    req.result = result;
    // Points into the message and has no terminator, which is why the log line below prints it
    // with an explicit length.
    req.topic = tul_str{reinterpret_cast<const char *>(bytes + kHead), static_cast<int32_t>(topic_len)};
    req.text = msg->type == TUL_WS_OP_TEXT ? 1 : 0;
    req.payload = bytes + kHead + topic_len;
    req.payload_len = msg->len - kHead - topic_len;

    thread_local std::vector<Capture> captures;
    auto *route = static_cast<WsRoute *>(s.ws->match(req.topic.ptr, topic_len, ws_method_bit(method), captures));
    if (route == nullptr) {
        tul_log_warning(kTag, "No handler for %s '%.*s'\n", method_name(method), req.topic.len, req.topic.ptr);
        return;
    }
    if (route->json) {
        // The parser takes a 32-bit length. A larger payload counts as invalid JSON instead of
        // being parsed in part.
        req.json = req.payload_len <= INT32_MAX ? tul_type_json_parse(reinterpret_cast<const char *>(req.payload),
                                                                      static_cast<int32_t>(req.payload_len))
                                                : nullptr;
        if (req.json == nullptr) {
            tul_log_warning(kTag, "Request contained invalid JSON\n");
            return;
        }
    }
    tul_serv_ws_res res{};
    res.method = method;
    res.topic = req.topic;
    // Created before the handler runs, so that it can simply add keys; it is sent only when the
    // handler sets no other data.
    res.json = json_object_new_object();
    route->handler(&req, &res);
    if (res.send)
        send_reply(ws, conn, res);
    // Comes after send_reply, which still reads these. res.data is freed even if no reply was
    // sent, so a handler must set it from malloc, while res.borrowed stays with its owner.
    // json_object_put accepts the null that a route without JSON leaves in req.json.
    free(res.data);
    json_object_put(res.json);
    json_object_put(req.json);
}

bool ws_on_data(tul_network_conn *conn, uint8_t *bytes, size_t len) {
    return tul_ws_handle_data(static_cast<tul_ws *>(conn->user_data), conn, bytes, len);
}

void ws_release(tul_ws *ws) {
    if (ws == nullptr)
        return;
    // The slot hangs on the state, so it goes first, while ws can still be read.
    delete static_cast<ConnSlot *>(ws->user_data);
    tul_ws_free(ws);
    free(ws);
}

void ws_on_close(tul_network_conn *conn) {
    ws_release(static_cast<tul_ws *>(conn->user_data));
    // Cleared so that a later send_to skips this connection and a second close releases nothing.
    conn->user_data = nullptr;
}

} // namespace tul::serv

extern "C" {

void tul_serv_ws_broadcast_data(uint32_t method, uint32_t result, const char *topic, size_t topic_len,
                                const void *bytes, uint64_t len) {
    using namespace tul::serv;
    Server &s = server();
    tul_network_loop *loop = s.ws_loop.load();
    // A null topic is refused even with length zero, whereas null bytes are fine when there are
    // none to send.
    if (loop == nullptr || !s.started.load() || topic == nullptr || topic_len > 0xffff || (bytes == nullptr && len))
        return;
    // Header and topic message in one buffer, built once.
    const uint64_t size = kHead + topic_len + len;
    uint8_t header[tul::ws::kMaxHeader];
    // The header's length depends on the message size, so it has to be known before the buffer is
    // allocated.
    const size_t header_len = tul::ws::frame_header(TUL_WS_OP_BINARY, size, header);
    Broadcast job{};
    try {
        std::shared_ptr<uint8_t[]> frame(new uint8_t[header_len + size]);
        memcpy(frame.get(), header, header_len);
        encode_into(frame.get() + header_len, method, result, topic, topic_len, bytes, len);
        job.frame = std::move(frame);
    } catch (const std::bad_alloc &) {
        tul_log_error("SERV", "No memory for ws message (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    job.len = header_len + static_cast<size_t>(size);
    tul_network_loop_iterate_clients(loop, send_to, &job, nullptr);
}

void tul_serv_ws_broadcast_and_free_data(uint32_t method, uint32_t result, const char *topic, size_t topic_len,
                                         void *bytes, uint64_t len) {
    // The payload is copied into the frame, so it can be freed right after, also when the
    // broadcast returned early.
    tul_serv_ws_broadcast_data(method, result, topic, topic_len, bytes, len);
    free(bytes);
}

void tul_serv_ws_broadcast_json(uint32_t method, uint32_t result, const char *topic, size_t topic_len,
                                json_object *json) {
    size_t len = 0;
    // Takes over the caller's reference. The text lives inside the object, so the object is
    // released only after the broadcast has copied it.
    const char *text = json_object_to_json_string_length(json, JSON_C_TO_STRING_PLAIN, &len);
    tul_serv_ws_broadcast_data(method, result, topic, topic_len, text, len);
    json_object_put(json);
}

} // extern "C"
