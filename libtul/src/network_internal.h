#pragma once

// Pieces of the network layer that the server and the WebSocket layer share
// inside the library.
#include <sys/uio.h>


namespace tul::net {

// Writes every byte of the vector (as tul_network_fd_write does for one
// buffer): one system call for a head and its body.
bool write_all(int fd, struct iovec *iov, int count);

} // namespace tul::net
