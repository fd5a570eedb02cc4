#include "platform/node.h"

#include <libtul/handles.hpp>

#include <arpa/inet.h>
#include <json-c/json.h>

namespace connector {
namespace {

constexpr size_t kMaxHostKey = 8192;

json_object *typed(json_object *root, const char *key, json_type type) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(root, key, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

bool valid_port(int64_t port) { return port >= 1 && port <= 65535; }

bool key_type_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '@';
}

bool base64_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

bool valid_ipv4(const std::string &address) {
    in_addr parsed {};
    return address.size() <= 15 && inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

bool valid_host_key(const std::string &key) {
    if (key.empty() || key.size() > kMaxHostKey)
        return false;
    const size_t space = key.find(' ');
    if (space == 0 || space == std::string::npos)
        return false;
    for (size_t i = 0; i < space; ++i)
        if (!key_type_char(key[i]))
            return false;
    const std::string blob = key.substr(space + 1);
    size_t i = 0;
    while (i < blob.size() && base64_char(blob[i]))
        ++i;
    const size_t data = i;
    while (i < blob.size() && blob[i] == '=' && i - data < 2)
        ++i;
    return data >= 16 && i == blob.size() && blob.size() % 4 == 0;
}

NodeAnswer parse_node(const std::string &body, Node &node) {
    tul::JsonPtr root(json_tokener_parse(body.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return NodeAnswer::malformed;
    json_object *result = typed(root.get(), "result", json_type_boolean);
    if (result != nullptr && !json_object_get_boolean(result))
        return NodeAnswer::no_access;
    json_object *port = typed(root.get(), "port", json_type_int);
    json_object *ipv4 = typed(root.get(), "ipv4", json_type_string);
    json_object *ipv6 = typed(root.get(), "ipv6", json_type_string);
    json_object *server_port = typed(root.get(), "serverport", json_type_int);
    json_object *host_key = typed(root.get(), "hostkey", json_type_string);
    if (result == nullptr || port == nullptr || ipv4 == nullptr || ipv6 == nullptr || server_port == nullptr ||
        host_key == nullptr)
        return NodeAnswer::malformed;
    Node parsed;
    const int64_t p = json_object_get_int64(port);
    const int64_t sp = json_object_get_int64(server_port);
    parsed.ipv4 = json_object_get_string(ipv4);
    parsed.ipv6 = json_object_get_string(ipv6);
    parsed.host_key = std::string(json_object_get_string(host_key), static_cast<size_t>(json_object_get_string_len(host_key)));
    if (!valid_port(p) || !valid_port(sp) || !valid_ipv4(parsed.ipv4) || !valid_host_key(parsed.host_key))
        return NodeAnswer::malformed;
    parsed.port = static_cast<int>(p);
    parsed.server_port = static_cast<int>(sp);
    node = std::move(parsed);
    return NodeAnswer::ok;
}

std::string known_hosts_line(const Node &node) {
    return "[" + node.ipv4 + "]:" + std::to_string(node.server_port) + " " + node.host_key + "\n";
}

} // namespace connector
