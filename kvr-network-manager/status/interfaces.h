#pragma once

// What an interface is doing now: its counters and link from sysfs, its
// address from the kernel, gateway and name servers from the system files.
#include <json-c/json.h>

#include <string>
#include <vector>

namespace netman {

// The interface fields of the status answer (without the index).
void add_interface_status(json_object *object, const std::string &ifname);
// The current IPv4 object: address and netmask, gateway, name servers.
json_object *current_ipv4(const std::string &ifname);
// Lines of /proc/net/route: the default route's gateway through ifname.
std::string default_gateway(const std::string &route_text, const std::string &ifname);
// Name servers of the interface's block in the resolv file (at most 4).
std::vector<std::string> interface_nameservers(const std::string &resolv_text, const std::string &ifname,
                                               unsigned ifindex);

} // namespace netman
