#pragma once

// Frame writing shared by the frame layer and the broadcasts.
#include "network_internal.h"

#include <libtul/ws.h>

#include <cstddef>
#include <cstdint>

namespace tul::ws {

constexpr size_t kMaxHeader = 10;

// The header of an unmasked final frame; returns its size.
size_t frame_header(uint8_t opcode, uint64_t len, uint8_t header[kMaxHeader]);
// Queues header and payload as one frame on the connection while the state
// is open (tul_network_conn_send), under the connection's write lock. A
// frame that cannot go out marks the state closing and shuts the socket
// down, so that its loop closes it.
bool write_frame(tul_ws *ws, tul_network_conn *conn, const uint8_t *header, size_t header_len, const void *payload,
                 uint64_t len);
// The same for a whole frame that several connections share.
bool write_shared_frame(tul_ws *ws, tul_network_conn *conn, const tul::net::Shared &frame, size_t len);

} // namespace tul::ws
