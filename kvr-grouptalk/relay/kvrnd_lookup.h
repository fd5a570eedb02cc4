#pragma once

// Member addresses asked of the network discovery daemon on this module
// (127.0.0.1 port 10000). Event loop thread only.

#include <uv.h>

#include <cstdint>
#include <functional>
#include <string>

// The member's IPv4 address, or ok false; called once, within 5 s, unless
// the look-ups are cancelled first.
using KvrndDone = std::function<void(bool ok, const std::string &ipv4)>;
bool kvrnd_lookup(uv_loop_t *loop, const std::string &hostname, KvrndDone done);

// The request text sent for a host name (its body written by the JSON
// writer, so a name cannot break out of its string).
std::string kvrnd_lookup_request(const std::string &hostname);

// Ends every pending look-up without calling its caller.
void kvrnd_cancel_all_lookups();

// The port asked; tests move it.
void kvrnd_set_port(uint16_t port);
