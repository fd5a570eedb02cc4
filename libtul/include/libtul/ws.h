#pragma once

// The WebSocket frame layer of one upgraded connection.
#include <libtul/export.h>
#include <libtul/network.h>
#include <libtul/serv.h>

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

TUL_BEGIN_DECLS

enum tul_ws_state_code {
    TUL_WS_OPEN = 1,
    TUL_WS_CLOSING = 2,
};

enum tul_ws_opcode {
    TUL_WS_OP_CONTINUATION = 0,
    TUL_WS_OP_TEXT = 1,
    TUL_WS_OP_BINARY = 2,
    TUL_WS_OP_CLOSE = 8,
    TUL_WS_OP_PING = 9,
    TUL_WS_OP_PONG = 10,
};

enum tul_ws_parse_state {
    TUL_WS_PARSE_HEADER1 = 0,
    TUL_WS_PARSE_HEADER2 = 1,
    TUL_WS_PARSE_LENGTH = 2,
    TUL_WS_PARSE_MASK = 3,
    TUL_WS_PARSE_PAYLOAD = 4,
};

// A whole message; the bytes are valid during the callback only.
typedef struct tul_ws_msg {
    uint32_t type; // opcode of its first frame: 1 text, 2 binary
    uint64_t len;
    uint8_t *data;
} tul_ws_msg;

typedef struct tul_ws tul_ws;
typedef void (*tul_ws_message_cb)(tul_ws *ws, tul_network_conn *conn, tul_ws_msg *msg);

typedef struct tul_ws_frame {
    uint8_t fin;
    uint32_t opcode;
    uint8_t mask;
    uint8_t key[4];
    uint64_t len;
    uint8_t *payload;
} tul_ws_frame;

struct tul_ws {
    char *path;
    uint32_t state; // read and written under write_lock once shared
    int64_t close_time;
    void *user_data;
    tul_ws_message_cb on_message;
    void *user_data2;
    uint32_t parse_state;
    uint64_t parse_count;
    uint32_t ext_len_size;
    uint8_t *partial;
    uint64_t partial_len;
    uint8_t *fragments;
    uint64_t fragments_len;
    tul_ws_frame frame;
    tul_ws_msg msg;
    // One frame at a time reaches the socket: replies of the loop thread
    // and broadcasts of other threads take it around each frame.
    pthread_mutex_t write_lock;
};

TUL_API void tul_ws_init(tul_ws *ws, void *user_data, tul_ws_message_cb on_message, void *user_data2);
TUL_API void tul_ws_free(tul_ws *ws);
TUL_API bool tul_ws_handle_connection_request(tul_ws *ws, const tul_serv_req *req, int fd);
// false: close the connection.
TUL_API bool tul_ws_handle_data(tul_ws *ws, tul_network_conn *conn, uint8_t *bytes, uint64_t len);

// Nothing is sent unless the state is open. A frame that cannot be
// written in full shuts the connection down; false then.
TUL_API bool tul_ws_send_text_frame(tul_ws *ws, tul_network_conn *conn, const void *bytes, uint64_t len);
TUL_API bool tul_ws_send_binary_frame(tul_ws *ws, tul_network_conn *conn, const void *bytes, uint64_t len);
// The bytes are released with free() in every case.
TUL_API bool tul_ws_send_and_free_text_frame(tul_ws *ws, tul_network_conn *conn, void *bytes, uint64_t len);
TUL_API bool tul_ws_send_and_free_binary_frame(tul_ws *ws, tul_network_conn *conn, void *bytes, uint64_t len);
TUL_API bool tul_ws_send_close(tul_ws *ws, tul_network_conn *conn, uint16_t status);

// Messages (and frames) larger than this close the connection with 1009.
TUL_API void tul_ws_set_max_message_size(uint64_t size);
TUL_API uint64_t tul_ws_get_max_message_size(void);

TUL_END_DECLS
