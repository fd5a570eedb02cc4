#include "core/config.hpp"

#include <libtul/handles.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

namespace distridb {

namespace {

constexpr const char *kTag = "CONFIG";

constexpr const char *kRequired[] = {
    "loglevel",         "logfile",          "client-loopback-only", "client-port",         "distridb-sql-dir",
    "distridb-log-dir", "distridb-meta-dir", "sync-group",           "grouptalk-namespace",
};

std::string text(json_object *root, const char *key) {
    json_object *value = tul::json::member(root, key);
    const char *string = value ? json_object_get_string(value) : nullptr;
    return string ? string : "";
}

std::int64_t integer(json_object *root, const char *key, std::int64_t otherwise = 0) {
    json_object *value = tul::json::member(root, key);
    return value ? json_object_get_int64(value) : otherwise;
}

bool boolean(json_object *root, const char *key) {
    json_object *value = tul::json::member(root, key);
    return value && json_object_get_boolean(value);
}

} // namespace

bool config_load(const char *path, Config &config) {
    tul::JsonPtr root(json_object_from_file(path));
    if (!json_object_is_type(root.get(), json_type_object)) {
        tul_log_error(kTag, "Could not parse the JSON configuration file '%s'\n", path);
        return false;
    }
    for (const char *key : kRequired) {
        if (!tul::json::member(root.get(), key)) {
            tul_log_error(kTag, "Required configuration parameter '%s' is missing\n", key);
            return false;
        }
    }
    json_object *r = root.get();
    config.loglevel = text(r, "loglevel");
    config.logfile = text(r, "logfile");
    config.client_loopback_only = boolean(r, "client-loopback-only");
    config.client_port = integer(r, "client-port");
    config.sql_dir = text(r, "distridb-sql-dir");
    config.log_dir = text(r, "distridb-log-dir");
    config.meta_dir = text(r, "distridb-meta-dir");
    config.sync_group = text(r, "sync-group");
    config.grouptalk_namespace = text(r, "grouptalk-namespace");
    config.max_logcount = integer(r, "max_logcount");
    if (tul::json::member(r, "log_clean_interval_s"))
        config.log_clean_interval_s = integer(r, "log_clean_interval_s");
    config.reset_db_after_deletition = boolean(r, "reset_db_after_deletition");
    config.grouptalk_port = integer(r, "grouptalk-port", 2001);
    return true;
}

} // namespace distridb
