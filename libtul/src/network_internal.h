#pragma once

// Pieces of the network layer that the server and the WebSocket layer share
// inside the library.
#include <libtul/network.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/uio.h>

namespace tul::net {

// Writes every byte of the vector (as tul_network_fd_write does for one
// buffer): one system call for a head and its body.
bool write_all(int fd, struct iovec *iov, int count);

// Bytes that several send queues hold at once (one broadcast to many).
using Shared = std::shared_ptr<const uint8_t[]>;

// Queues the parts as one message (tul_network_conn_send). With an owner
// the parts point into it and are queued without a copy.
bool send(tul_network_conn *conn, const struct iovec *parts, int count, const Shared &owner = nullptr);

} // namespace tul::net
