#pragma once

// Where datagrams go: one broadcast address per IPv4 interface address
// that is not point-to-point and has a broadcast address (the loopback
// interface reports its own address there, so a module hears itself).

#include <ifaddrs.h>

#include <string>
#include <vector>

struct BroadcastTarget {
    std::string interface;
    std::string address;   // the interface's own IPv4 address
    std::string broadcast; // where datagrams for its network go
};

// The targets of an interface list as getifaddrs() gives it.
std::vector<BroadcastTarget> broadcast_targets(const ifaddrs *list);

// The targets of this machine now; false with the log line when the list
// cannot be read.
bool broadcast_targets_now(std::vector<BroadcastTarget> &targets);

// Sends the datagram to one target's broadcast address on the discovery
// port; a failure is logged and that target is skipped.
void broadcast_send(const BroadcastTarget &target, const std::string &datagram);
