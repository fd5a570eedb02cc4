#pragma once

// One client of the proxy, on a thread of its own: read the request head,
// look the alias up, stream the upstream answer back, close.
#include <cstddef>
#include <string>

namespace aliasproxy {

// The alias of a request: its path without the leading "/" (the query
// and fragment are not part of it). invalid: malformed or without a path.
// consumed: the bytes of this request (its body is skipped); keep_alive:
// the client wants to send another on the connection.
enum class HeadState { incomplete, complete, invalid };
struct RequestHead {
    std::string alias;
    std::size_t consumed = 0;
    bool keep_alive = false;
};
HeadState parse_request_head(const char *data, std::size_t len, RequestHead &out);

void serve_connection(int fd);

} // namespace aliasproxy
