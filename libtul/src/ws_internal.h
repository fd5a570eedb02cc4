#pragma once

// Frame writing shared by the frame layer and the broadcasts.
#include <libtul/ws.h>

#include <cstddef>
#include <cstdint>

namespace tul::ws {

constexpr size_t kMaxHeader = 10;

// The header of an unmasked final frame; returns its size.
size_t frame_header(uint8_t opcode, uint64_t len, uint8_t header[kMaxHeader]);
// Writes header and payload as one frame while the state is open, under
// the connection's write lock. A failed write marks the state closing and
// shuts the socket down, so that its loop closes it.
bool write_frame(tul_ws *ws, int fd, const uint8_t *header, size_t header_len, const void *payload, uint64_t len);

} // namespace tul::ws
