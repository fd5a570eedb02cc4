#pragma once

// Changes the daemon pushes to every WebSocket client: a topic message
// with a WebSocket method and no result (255).
#include <json-c/json.h>

#include <cstdint>
#include <string_view>

namespace api_topic {
// Rows inserted, updated or deleted anywhere in the cluster.
inline constexpr std::string_view passage = "/v1/passage";
inline constexpr std::string_view zone = "/v1/zone";
inline constexpr std::string_view io_connection = "/v1/io_connection";
inline constexpr std::string_view reader = "/v1/reader";
inline constexpr std::string_view user = "/v1/user";
inline constexpr std::string_view printer = "/v1/printer";
inline constexpr std::string_view rem = "/v1/rem";
inline constexpr std::string_view counter = "/v1/counter";
// Daemon events.
inline constexpr std::string_view module_dbvers = "/v1/module/dbvers";
inline constexpr std::string_view log = "/v1/log";
inline constexpr std::string_view apb_global = "/v1/apb/global";
inline constexpr std::string_view passage_state = "/v1/passage/state";
inline constexpr std::string_view passage_obstacle_state = "/v1/passage/obstacle_state";
inline constexpr std::string_view passage_action = "/v1/passage/action";
inline constexpr std::string_view io_connection_state = "/v1/io_connection/state";
inline constexpr std::string_view io_connection_action = "/v1/io_connection/action";
inline constexpr std::string_view reader_scan = "/v1/reader/scan";
inline constexpr std::string_view ticket_scan = "/v1/ticket/scan";
inline constexpr std::string_view printer_event = "/v1/printer/event";
} // namespace api_topic

// Takes one reference of body, also when nothing can be sent.
void api_broadcast(uint32_t ws_method, std::string_view topic, json_object *body);

// A deleted row is announced with its id alone.
void api_broadcast_deleted(std::string_view topic, int64_t id);

// A change of one value of an object: {"id": id, key: value}, method
// UPDATE. Takes the reference of value.
void api_broadcast_update(std::string_view topic, int64_t id, const char *key, json_object *value);
