#pragma once

#include <cstddef>

namespace aliasproxy {

// Writes all of it, as many sends as it takes (a socket may take part of a
// chunk); false when the peer is gone or stays blocked past the socket's
// send time-out.
bool send_all(int fd, const void *data, std::size_t len);

} // namespace aliasproxy
