#pragma once

// The relay node the platform assigns. Every value that reaches ssh or the
// known_hosts file is checked here: an address, two ports and one host key
// line (key type and base64, nothing else, so no newline can add a line).
#include <cstdint>
#include <optional>
#include <string>

namespace connector {

struct Node {
    int port = 0;       // opened on the node, forwarded to the local web server
    std::string ipv4;
    std::string ipv6;
    int server_port = 0; // the node's ssh port
    std::string host_key;
};

enum class NodeAnswer { ok, no_access, malformed };

NodeAnswer parse_node(const std::string &body, Node &node);

bool valid_host_key(const std::string &key);
bool valid_ipv4(const std::string &address);

// "[%s]:%d %s\n"
std::string known_hosts_line(const Node &node);

} // namespace connector
