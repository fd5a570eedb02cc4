/*
 * Keeps the parsed JSON configuration in one global and serves typed reads from it by key.
 * config_load has to succeed before the getters return anything but their defaults.
 */
#include "core/config.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

namespace {

constexpr const char *kTag = "CONFIG";

// Checked in this order; the first one missing stops the daemon.
constexpr const char *kRequired[] = {
    "loglevel",
    "logfile",
    "member-port",
    "member-server-cert",
    "member-server-key",
    "client-port",
    "member-db",
    "namespace-db",
    "member-ping-timeout",
    "broker-address",
    "broker-port",
};

tul::JsonPtr g_config;

// Gives nullptr when nothing is loaded, the key is absent or its value is JSON null. The pointer
// is borrowed from g_config and ends with it.
json_object *value_of(const char *key) {
    json_object *value = nullptr;
    if (!g_config || !json_object_object_get_ex(g_config.get(), key, &value))
        return nullptr;
    return value;
}

} // namespace

bool config_load(const char *path) {
    tul::JsonPtr parsed(json_object_from_file(path));
    if (!parsed) {
        tul_log_error(kTag, "Could not parse the JSON configuration file '%s'\n", path);
        return false;
    }
    // Stored before the check because value_of reads g_config; a missing key drops it again. A
    // file that can't be parsed leaves the earlier configuration in place.
    g_config = std::move(parsed);
    for (const char *key : kRequired) {
        if (value_of(key) == nullptr) {
            tul_log_error(kTag, "Required configuration parameter '%s' is missing\n", key);
            g_config.reset();
            return false;
        }
    }
    return true;
}

void config_clear() { g_config.reset(); }

std::string config_get_string(const char *key) {
    json_object *value = value_of(key);
    const char *text = value != nullptr ? json_object_get_string(value) : nullptr;
    return text != nullptr ? text : "";
}

// json-c converts between types, so both 8883 and "8883" read as 8883.
int config_get_int(const char *key) {
    json_object *value = value_of(key);
    return value != nullptr ? json_object_get_int(value) : 0;
}

bool config_get_bool(const char *key) {
    json_object *value = value_of(key);
    return value != nullptr && json_object_get_boolean(value);
}
