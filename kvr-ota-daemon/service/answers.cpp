#include "service/answers.h"

#include <libtul/handles.hpp>

#include <json-c/json.h>

namespace otad {
namespace {

json_object *typed(json_object *root, const char *key, json_type type) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(root, key, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

tul::JsonPtr parse_object(const std::string &body) {
    tul::JsonPtr root(json_tokener_parse(body.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return tul::JsonPtr();
    return root;
}

} // namespace

std::optional<CheckAnswer> parse_check_answer(const std::string &body) {
    tul::JsonPtr root = parse_object(body);
    if (!root)
        return std::nullopt;
    json_object *available = typed(root.get(), "update_available", json_type_boolean);
    if (available == nullptr)
        return std::nullopt;
    CheckAnswer answer;
    answer.available = json_object_get_boolean(available);
    if (!answer.available)
        return answer;
    json_object *url = typed(root.get(), "url", json_type_string);
    json_object *version = typed(root.get(), "version", json_type_int);
    json_object *total = typed(root.get(), "total", json_type_int);
    if (url == nullptr || version == nullptr || total == nullptr)
        return std::nullopt;
    answer.url = json_object_get_string(url);
    answer.version = json_object_get_int64(version);
    answer.total = json_object_get_int64(total);
    return answer;
}

std::optional<RemoteConfig> parse_remote_config(const std::string &body) {
    tul::JsonPtr root = parse_object(body);
    if (!root)
        return std::nullopt;
    json_object *enabled = typed(root.get(), "enabled", json_type_boolean);
    json_object *start = typed(root.get(), "install_window_start", json_type_int);
    json_object *end = typed(root.get(), "install_window_end", json_type_int);
    json_object *force = typed(root.get(), "force_install", json_type_boolean);
    if (enabled == nullptr || start == nullptr || end == nullptr || force == nullptr)
        return std::nullopt;
    return RemoteConfig{json_object_get_boolean(enabled) != 0, json_object_get_int64(start),
                        json_object_get_int64(end), json_object_get_boolean(force) != 0};
}

std::string check_request_body(const CheckIdentity &identity, int64_t device_version, const std::string &mac) {
    tul::JsonPtr root(json_object_new_object());
    json_object_object_add(root.get(), "type_id", json_object_new_string(identity.type_id.c_str()));
    if (!identity.certificate) {
        json_object_object_add(root.get(), "device_id", json_object_new_string(identity.device_id.c_str()));
        json_object_object_add(root.get(), "device_key", json_object_new_string(identity.device_key.c_str()));
    }
    json_object_object_add(root.get(), "device_version", json_object_new_int64(device_version));
    json_object_object_add(root.get(), "mac", json_object_new_string(mac.c_str()));
    return json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN);
}

} // namespace otad
