// The WebSocket frame layer: the opening handshake, the incremental frame
// parser and the frame writers.
#include "network_internal.h"
#include "ws_internal.h"

#include <libtul/crypto.h>
#include <libtul/log.h>
#include <libtul/types.h>
#include <libtul/utf8.hpp>
#include <libtul/ws.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace {

constexpr const char *kTag = "WS";
// The handshake appends this string to the client's key before hashing. RFC 6455 fixes it, so a
// changed character would make clients refuse the upgrade.
constexpr const char *kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kInvalidData = 1007;
constexpr uint16_t kTooBig = 1009;
// Also the largest length that fits the second header byte itself; 126 and 127 there announce an
// extended length.
constexpr uint64_t kMaxControl = 125;

// Shared by the connections of the whole process and atomic, so it may be changed while loops are
// parsing. It bounds the payload bytes of one incoming message, summed over its fragments.
std::atomic<uint64_t> g_max_message{4096};

struct Free {
    void operator()(void *p) const { free(p); }
};

// Holds write_lock for a scope. It covers the check of ws->state together with the send that
// depends on it. Code that already holds it must not call the frame writers, because they take the
// same lock.
class WriteLock {
  public:
    explicit WriteLock(tul_ws *ws) : ws_(ws) { pthread_mutex_lock(&ws_->write_lock); }
    ~WriteLock() { pthread_mutex_unlock(&ws_->write_lock); }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;

  private:
    tul_ws *ws_;
};

// Common path of the send functions that build their own header. A null bytes is accepted when len
// is 0, which gives a frame without payload. False means the frame was refused or could not be
// sent.
bool send_frame(tul_ws *ws, tul_network_conn *conn, uint8_t opcode, const void *bytes, uint64_t len) {
    if (ws == nullptr || conn == nullptr || (bytes == nullptr && len > 0))
        return false;
    uint8_t header[tul::ws::kMaxHeader];
    size_t header_len = tul::ws::frame_header(opcode, len, header);
    return tul::ws::write_frame(ws, conn, header, header_len, bytes, len);
}

// Makes the parser ready for the next frame. It leaves ws->fragments and ws->msg alone, since
// those belong to a message that may span several frames. The payload handed to act can be
// ws->partial, so this runs after act, not before.
void clear_frame(tul_ws *ws) {
    ws->frame = tul_ws_frame{};
    ws->parse_state = TUL_WS_PARSE_HEADER1;
    ws->parse_count = 0;
    ws->ext_len_size = 0;
    free(ws->partial);
    ws->partial = nullptr;
    ws->partial_len = 0;
}

// Returns false like fail does, so that a caller can end the parse with it directly.
bool too_big(tul_ws *ws, tul_network_conn *conn) {
    tul_log_warning(kTag, "Websocket message exceeds %llu bytes\n",
                    static_cast<unsigned long long>(g_max_message.load()));
    tul_ws_send_close(ws, conn, kTooBig);
    return false;
}

// The peer broke the protocol: it is told why, and the connection ends.
bool fail(tul_ws *ws, tul_network_conn *conn, uint16_t code, const char *why) {
    tul_log_error(kTag, "%s", why);
    tul_ws_send_close(ws, conn, code);
    return false;
}

bool is_utf8(const uint8_t *s, uint64_t len) {
    return tul::is_utf8(std::string_view(reinterpret_cast<const char *>(s), static_cast<std::size_t>(len)));
}

// The codes a peer may send; 1005, 1006 and 1015 only ever stand for a
// close without a code.
bool valid_close_code(uint16_t code) {
    // For example 1000 and 3500 pass, while 999, 1004, 1005 and 2000 are refused.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A valid close is answered with its code (and reason); an empty one with
// an empty one.
bool answer_close(tul_ws *ws, tul_network_conn *conn, const uint8_t *payload, uint64_t len) {
    // A close payload is either empty or starts with a two-byte code, so a single byte cannot be
    // valid.
    if (len == 1)
        return fail(ws, conn, kProtocolError, "Close frame of one byte\n");
    if (len >= 2) {
        // The code arrives in network byte order: the bytes 0x03 0xE8 give 1000.
        const auto code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
        if (!valid_close_code(code))
            return fail(ws, conn, kProtocolError, "Invalid close code\n");
        if (!is_utf8(payload + 2, len - 2))
            return fail(ws, conn, kInvalidData, "Close reason is not UTF-8\n");
    }
    // The answer goes out before the state changes, because queue_frame refuses everything once
    // the state is no longer open. The lock is taken afterwards, as the send takes it too. False
    // is returned even for a proper close: nothing after it is parsed.
    send_frame(ws, conn, TUL_WS_OP_CLOSE, payload, len);
    WriteLock lock(ws);
    ws->state = TUL_WS_CLOSING;
    return false;
}

// Text is checked here, on the whole message, because a fragment may end in the middle of a UTF-8
// sequence. The callback gets a pointer into the read buffer or ws->fragments, so the data must be
// copied if it is needed after the callback returns.
bool deliver(tul_ws *ws, tul_network_conn *conn, const tul_ws_msg &msg) {
    if (msg.type == TUL_WS_OP_TEXT && !is_utf8(msg.data, msg.len))
        return fail(ws, conn, kInvalidData, "Text message is not UTF-8\n");
    ws->msg = msg;
    if (ws->on_message != nullptr)
        ws->on_message(ws, conn, &ws->msg);
    return true;
}

bool append_fragment(tul_ws *ws, const uint8_t *payload, uint64_t len) {
    // The buffer helper works on a size_t, so the length passes through a local and is stored back
    // once the append has succeeded.
    size_t size = static_cast<size_t>(ws->fragments_len);
    if (!tul_type_bufcat(&ws->fragments, &size, payload, len)) {
        tul_log_error(kTag, "No memory for incoming message (%d): %s\n", ENOMEM, strerror(ENOMEM));
        ws->fragments_len = 0;
        return false;
    }
    ws->fragments_len = size;
    return true;
}

// The frame is complete: its payload (unmasked here) is in place.
bool act(tul_ws *ws, tul_network_conn *conn, uint8_t *payload) {
    tul_ws_frame &frame = ws->frame;
    // The key repeats every four bytes counted from the start of the payload: byte 5 is XORed with
    // key[1]. The whole payload is in place by now, so the index can start at 0. The bytes are
    // changed where they lie, which may be the caller's read buffer.
    if (frame.mask)
        for (uint64_t i = 0; i < frame.len; ++i)
            payload[i] ^= frame.key[i % 4];
    frame.payload = payload;
    switch (frame.opcode) {
    case TUL_WS_OP_CLOSE: return answer_close(ws, conn, payload, frame.len);
    case TUL_WS_OP_PING: send_frame(ws, conn, TUL_WS_OP_PONG, payload, frame.len); break;
    case TUL_WS_OP_TEXT:
    case TUL_WS_OP_BINARY:
        if (frame.fin) {
            const bool delivered = deliver(ws, conn, tul_ws_msg{frame.opcode, frame.len, payload});
            // deliver left the message's type in ws->msg. Without this reset the next text or
            // binary frame would be refused as a new message inside a fragmented one.
            ws->msg = tul_ws_msg{};
            if (!delivered)
                return false;
        } else {
            // First part of a fragmented message: collecting starts from an empty buffer.
            free(ws->fragments);
            ws->fragments = nullptr;
            ws->fragments_len = 0;
            if (!append_fragment(ws, payload, frame.len))
                return false;
            // A set type marks the message as under way for the header checks, and it is the type
            // the last continuation frame delivers. Pings and pongs between the parts leave it as
            // it is.
            ws->msg.type = frame.opcode;
        }
        break;
    case TUL_WS_OP_CONTINUATION:
        if (!append_fragment(ws, payload, frame.len))
            return false;
        if (frame.fin) {
            // Continuation frames carry opcode 0, so the type comes from the first frame. The
            // fragments are freed after the callback has returned, whether or not the message was
            // accepted.
            const bool delivered = deliver(ws, conn, tul_ws_msg{ws->msg.type, ws->fragments_len, ws->fragments});
            free(ws->fragments);
            ws->fragments = nullptr;
            ws->fragments_len = 0;
            ws->msg = tul_ws_msg{};
            if (!delivered)
                return false;
        }
        break;
    default: break; // pong
    }
    return true;
}

// Length known: the announced size is checked before a byte is buffered.
bool length_done(tul_ws *ws, tul_network_conn *conn) {
    const uint64_t max = g_max_message.load(std::memory_order_relaxed);
    const tul_ws_frame &frame = ws->frame;
    // With the default limit of 4096, a continuation of 200 bytes after 4000 collected ones is
    // refused, though it is small by itself. A ping in between is measured alone, since it does
    // not join the message. Control frames count against the limit too, so one below 125 also
    // refuses longer pings and closes.
    if (frame.len > max || (frame.opcode == TUL_WS_OP_CONTINUATION && ws->fragments_len + frame.len > max))
        return too_big(ws, conn);
    // The counter may still hold the number of length bytes; the mask state uses it as an index
    // into the key and needs it at 0.
    ws->parse_count = 0;
    ws->parse_state = frame.mask ? TUL_WS_PARSE_MASK : TUL_WS_PARSE_PAYLOAD;
    return true;
}

} // namespace

namespace tul::ws {

// Writes a header with the final bit set and the mask bit clear, as server frames are not masked,
// and returns its size. Each length takes the shortest form: 5 needs 2 bytes in all, 300 gives
// 126, 0x01, 0x2C, and 70000 gives 127 and eight bytes ending in 0x01, 0x11, 0x70.
size_t frame_header(uint8_t opcode, uint64_t len, uint8_t header[kMaxHeader]) {
    header[0] = static_cast<uint8_t>(0x80 | opcode);
    if (len < 126) {
        header[1] = static_cast<uint8_t>(len);
        return 2;
    }
    if (len < 65536) {
        header[1] = 126;
        header[2] = static_cast<uint8_t>(len >> 8);
        header[3] = static_cast<uint8_t>(len);
        return 4;
    }
    header[1] = 127;
    for (int i = 0; i < 8; ++i)
        header[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
    return 10;
}

namespace {

// The state check and the send happen under one lock, so frames from different threads do not mix
// and none follows once the state has left open.
bool queue_frame(tul_ws *ws, tul_network_conn *conn, const struct iovec *parts, int count,
                 const tul::net::Shared &owner) {
    WriteLock lock(ws);
    if (ws->state != TUL_WS_OPEN || conn == nullptr || conn->fd < 0)
        return false;
    if (tul::net::send(conn, parts, count, owner))
        return true;
    // A peer that does not take its frames is dropped; later frames of any
    // thread skip it at once.
    ws->state = TUL_WS_CLOSING;
    // The descriptor is shut down but not closed here, so its number cannot be reused while the
    // connection still refers to it.
    shutdown(conn->fd, SHUT_RDWR);
    return false;
}

} // namespace

bool write_frame(tul_ws *ws, tul_network_conn *conn, const uint8_t *header, size_t header_len, const void *payload,
                 uint64_t len) {
    // Header and payload go as two parts of one send, which spares copying them into a joint
    // buffer.
    const struct iovec parts[2] = {{const_cast<uint8_t *>(header), header_len},
                                   {const_cast<void *>(payload), static_cast<size_t>(len)}};
    return queue_frame(ws, conn, parts, 2, nullptr);
}

// The buffer already holds header and payload. It is passed on as the owner too, so that one built
// frame can serve several connections.
bool write_shared_frame(tul_ws *ws, tul_network_conn *conn, const tul::net::Shared &frame, size_t len) {
    const struct iovec part{const_cast<uint8_t *>(frame.get()), len};
    return queue_frame(ws, conn, &part, 1, frame);
}

} // namespace tul::ws

extern "C" {

void tul_ws_init(tul_ws *ws, void *user_data, tul_ws_message_cb on_message, void *user_data2) {
    if (ws == nullptr)
        return;
    // Zeroing gives path, partial and fragments the null pointers that later free calls rely on.
    // For the same reason a ws in use must not be initialised again before tul_ws_free, or its
    // buffers would leak.
    memset(ws, 0, sizeof *ws);
    ws->state = TUL_WS_OPEN;
    ws->user_data = user_data;
    ws->on_message = on_message;
    ws->user_data2 = user_data2;
    pthread_mutex_init(&ws->write_lock, nullptr);
}

// Releases what the ws holds, not the struct itself, which stays the caller's. No other thread may
// still be sending on it, since the write lock is destroyed here.
void tul_ws_free(tul_ws *ws) {
    if (ws == nullptr)
        return;
    free(ws->path);
    free(ws->partial);
    free(ws->fragments);
    pthread_mutex_destroy(&ws->write_lock);
    memset(ws, 0, sizeof *ws);
}

// Checks the upgrade request and writes the 101 answer to fd. Nothing is written until every check
// has passed, so after an early false no part of an answer has gone out.
bool tul_ws_handle_connection_request(tul_ws *ws, const tul_serv_req *req, int fd) {
    if (ws == nullptr || req == nullptr)
        return false;
    tul_str upgrade;
    tul_type_kv_pair_get_string(&upgrade, &req->headers, "Upgrade");
    if (upgrade.ptr == nullptr || upgrade.len == 0) {
        tul_log_error(kTag, "Missing upgrade header\n");
        return false;
    }
    if (!tul_type_tulstrequal_nocase(upgrade.ptr, upgrade.len, "websocket", 9)) {
        tul_log_error(kTag, "Upgrade protocol not supported\n");
        return false;
    }
    const int64_t version = tul_type_kv_pair_get_int(&req->headers, "sec-websocket-version");
    if (version != 13) {
        tul_log_error(kTag, "Websocket v%d not supported\n", static_cast<int>(version));
        return false;
    }
    free(ws->path);
    // The request's path is a pointer with a length, so it is copied and terminated here. Running
    // out of memory does not fail the handshake: the path is then null.
    ws->path = static_cast<char *>(malloc(static_cast<size_t>(req->path.len > 0 ? req->path.len : 0) + 1));
    if (ws->path != nullptr) {
        if (req->path.len > 0)
            memcpy(ws->path, req->path.ptr, static_cast<size_t>(req->path.len));
        ws->path[req->path.len > 0 ? req->path.len : 0] = '\0';
    }
    tul_str key;
    tul_type_kv_pair_get_string(&key, &req->headers, "sec-websocket-key");
    if (key.ptr == nullptr || key.len == 0) {
        tul_log_error("SERV", "Missing 'sec-websocket-key'\n");
        return false;
    }
    std::unique_ptr<char, Free> stripped(tul_type_string_strip(nullptr, 0, key.ptr, key.len));
    if (!stripped)
        return false;
    // The accept value is the base64 form of the SHA-1 over key and GUID. Surrounding blanks would
    // change the hash, hence the stripped key.
    std::string joined = std::string(stripped.get()) + kGuid;
    uint8_t digest[20];
    if (!tul_crypto_sha1(joined.data(), joined.size(), digest))
        return false;
    std::unique_ptr<char, Free> accept(tul_crypto_base64_encode(digest, sizeof digest));
    char *answer = nullptr;
    size_t answer_len = 0;
    if (!accept || !tul_type_str_printfcat(&answer, &answer_len,
                                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                           "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                                           accept.get())) {
        tul_log_error(kTag, "No memory for accept response (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    std::unique_ptr<char, Free> owner(answer);
    if (!tul_network_fd_write(fd, answer, answer_len))
        return false;
    ws->state = TUL_WS_OPEN;
    return true;
}

// Takes the bytes of one read, which may end anywhere inside a frame or hold several. Progress is
// kept in ws, so the next call goes on where this one stopped. The parse fields are not locked:
// one thread at a time may feed a ws. The buffer must be writable, as payloads are unmasked in it.
// False means that parsing must not go on.
bool tul_ws_handle_data(tul_ws *ws, tul_network_conn *conn, uint8_t *bytes, uint64_t len) {
    if (ws == nullptr || (bytes == nullptr && len > 0))
        return false;
    uint64_t i = 0;
    while (i < len) {
        tul_ws_frame &frame = ws->frame;
        switch (ws->parse_state) {
        case TUL_WS_PARSE_HEADER1: {
            const uint8_t b = bytes[i++];
            // The handshake answer accepts no extension, so nothing can give these bits a meaning.
            if (b & 0x70) {
                tul_log_error(kTag, "rsv bits not zero\n");
                tul_ws_send_close(ws, conn, kProtocolError);
                return false;
            }
            const uint8_t opcode = b & 0x0f;
            // Refuses 3 to 7 and 11 to 15, which leaves 0 to 2 for data and 8 to 10 for control
            // frames.
            if ((opcode & 0x07) >= 3) {
                tul_log_error(kTag, "Unknown opcode %d\n", opcode);
                tul_ws_send_close(ws, conn, kProtocolError);
                return false;
            }
            frame.fin = b >> 7;
            frame.opcode = opcode;
            // A message in parts is under way exactly when its type is set.
            const bool in_message = ws->msg.type != 0;
            // Bit 3 of the opcode marks a control frame.
            if ((opcode & 0x08) && !frame.fin)
                return fail(ws, conn, kProtocolError, "Fragmented control frame\n");
            if (opcode == TUL_WS_OP_CONTINUATION && !in_message)
                return fail(ws, conn, kProtocolError, "Continuation frame without a message\n");
            if ((opcode == TUL_WS_OP_TEXT || opcode == TUL_WS_OP_BINARY) && in_message)
                return fail(ws, conn, kProtocolError, "New message inside a fragmented one\n");
            ws->parse_state = TUL_WS_PARSE_HEADER2;
            break;
        }
        case TUL_WS_PARSE_HEADER2: {
            const uint8_t b = bytes[i++];
            frame.mask = b >> 7;
            const uint8_t short_len = b & 0x7f;
            if (!frame.mask)
                return fail(ws, conn, kProtocolError, "Unmasked client frame\n");
            if ((frame.opcode & 0x08) && short_len > kMaxControl)
                return fail(ws, conn, kProtocolError, "Control frame longer than 125 bytes\n");
            if (short_len >= 126) {
                // 126 announces two length bytes and 127 eight; the length is then built up from
                // 0.
                ws->ext_len_size = short_len == 126 ? 2 : 8;
                ws->parse_count = 0;
                frame.len = 0;
                ws->parse_state = TUL_WS_PARSE_LENGTH;
                break;
            }
            frame.len = short_len;
            if (!length_done(ws, conn))
                return false;
            break;
        }
        case TUL_WS_PARSE_LENGTH:
            // Most significant byte first: 0x01, 0x2C makes 1 and then 300. The size is checked
            // once the last length byte is in.
            frame.len = frame.len << 8 | bytes[i++];
            if (++ws->parse_count == ws->ext_len_size && !length_done(ws, conn))
                return false;
            break;
        case TUL_WS_PARSE_MASK:
            frame.key[ws->parse_count++] = bytes[i++];
            if (ws->parse_count == 4) {
                ws->parse_count = 0;
                ws->parse_state = TUL_WS_PARSE_PAYLOAD;
            }
            break;
        case TUL_WS_PARSE_PAYLOAD: {
            const uint64_t available = len - i;
            const uint64_t missing = frame.len - ws->partial_len;
            uint8_t *payload;
            if (ws->partial_len == 0 && available >= frame.len) {
                // The common case: the whole payload is in this read.
                payload = bytes + i;
                i += frame.len;
            } else {
                // Allocated once at the full payload size, which length_done has already held to
                // the limit. For a payload of 10 bytes with 6 in this read, 6 are copied now and
                // the next call takes the missing 4; what follows them is parsed as the next
                // frame.
                if (ws->partial == nullptr) {
                    ws->partial = static_cast<uint8_t *>(malloc(static_cast<size_t>(frame.len)));
                    if (ws->partial == nullptr) {
                        tul_log_error(kTag, "No memory for incoming message (%d): %s\n", ENOMEM, strerror(ENOMEM));
                        return false;
                    }
                }
                const uint64_t take = available < missing ? available : missing;
                memcpy(ws->partial + ws->partial_len, bytes + i, static_cast<size_t>(take));
                ws->partial_len += take;
                i += take;
                if (ws->partial_len < frame.len)
                    break;
                payload = ws->partial;
            }
            if (!act(ws, conn, payload))
                return false;
            clear_frame(ws);
            break;
        }
        default: return false;
        }
        // A frame without payload is complete as soon as its header is.
        if (ws->parse_state == TUL_WS_PARSE_PAYLOAD && ws->frame.len == 0) {
            // Handled in the same pass as the last header byte, because no further byte might come
            // to trigger it. The pointer may lie one past the buffer's end, but with a length of 0
            // it is not read.
            if (!act(ws, conn, bytes + i))
                return false;
            clear_frame(ws);
        }
    }
    return true;
}

bool tul_ws_send_text_frame(tul_ws *ws, tul_network_conn *conn, const void *bytes, uint64_t len) {
    return send_frame(ws, conn, TUL_WS_OP_TEXT, bytes, len);
}

bool tul_ws_send_binary_frame(tul_ws *ws, tul_network_conn *conn, const void *bytes, uint64_t len) {
    return send_frame(ws, conn, TUL_WS_OP_BINARY, bytes, len);
}

// Takes ownership of bytes, which must come from malloc. They are freed even when sending fails,
// so the caller must not touch them again or free them for a retry.
bool tul_ws_send_and_free_text_frame(tul_ws *ws, tul_network_conn *conn, void *bytes, uint64_t len) {
    bool sent = send_frame(ws, conn, TUL_WS_OP_TEXT, bytes, len);
    free(bytes);
    return sent;
}

bool tul_ws_send_and_free_binary_frame(tul_ws *ws, tul_network_conn *conn, void *bytes, uint64_t len) {
    bool sent = send_frame(ws, conn, TUL_WS_OP_BINARY, bytes, len);
    free(bytes);
    return sent;
}

bool tul_ws_send_close(tul_ws *ws, tul_network_conn *conn, uint16_t status) {
    if (ws == nullptr)
        return false;
    // Network byte order: 1002 becomes 0x03, 0xEA.
    const uint8_t payload[2] = {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
    bool sent = send_frame(ws, conn, TUL_WS_OP_CLOSE, payload, sizeof payload);
    WriteLock lock(ws);
    // Set after the send, since a closing state would have stopped the close frame itself. It is
    // set even if the send failed, so no later frame goes out.
    ws->state = TUL_WS_CLOSING;
    ws->close_time = static_cast<int64_t>(time(nullptr));
    return sent;
}

// Applies to frames whose length is read from now on; a payload already being collected is not
// measured again.
void tul_ws_set_max_message_size(uint64_t size) { g_max_message.store(size); }

uint64_t tul_ws_get_max_message_size(void) { return g_max_message.load(); }

} // extern "C"
