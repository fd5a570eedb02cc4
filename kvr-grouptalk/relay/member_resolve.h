#pragma once

// The address a LAN member is reached at, found by its resolve mechanism:
// the stored address, the system resolver, or the network discovery
// daemon. Event loop thread only.

#include "members/member_store.h"

#include <uv.h>

#include <functional>
#include <string>

// The address text, or ok false (the log line is written).
using ResolveDone = std::function<void(bool ok, const std::string &address)>;

// Whether name look-ups may give IPv6 addresses.
void member_resolve_set_ipv6(bool enabled);

// `done` is called later, once, unless the daemon shuts down first; false
// when the look-up could not even be started (done is not called).
bool member_resolve(uv_loop_t *loop, const MemberRecord &record, ResolveDone done);
