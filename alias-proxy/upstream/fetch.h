#pragma once

// Fetches the upstream resource and copies its answer to the client as it
// arrives: the status line and headers of the answer that carries the body,
// then the body bytes as the upstream sent them.
#include "lookup.h"

namespace aliasproxy {

struct FetchResult {
    bool ok = false; // false: failed for another reason than the client going away (logged)
    // The answer went out whole and framed (length or chunks) on a
    // connection the upstream kept open: the client may send its next
    // request on the same connection.
    bool reusable = false;
};

FetchResult fetch_to_client(const Upstream &upstream, int client_fd);
// Whether an answer head frames its body and keeps the connection.
bool head_keeps_connection(const std::string &head);

} // namespace aliasproxy
