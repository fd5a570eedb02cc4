#include "config/settings.h"

#include <libtul/handles.hpp>

#include <json-c/json.h>

#include <cstdio>
#include <fstream>
#include <new>

namespace connector {
namespace {

constexpr std::streamsize kMaxConfigBytes = 1024 * 1024;

json_object *member(json_object *root, const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(root, key, &value) ? value : nullptr;
}

bool text(json_object *root, const char *key, std::string &out, bool required = true) {
    json_object *value = member(root, key);
    if (value == nullptr || !json_object_is_type(value, json_type_string)) {
        if (required)
            std::fprintf(stderr, "Missing key '%s' in configuration\n", key);
        return !required;
    }
    out = json_object_get_string(value);
    return true;
}

bool integer(json_object *root, const char *key, int64_t &out, bool required = true) {
    json_object *value = member(root, key);
    if (value == nullptr || !json_object_is_type(value, json_type_int)) {
        if (required)
            std::fprintf(stderr, "Missing key '%s' in configuration\n", key);
        return !required;
    }
    out = json_object_get_int64(value);
    return true;
}

std::optional<Settings> load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string body;
    if (in) {
        body.resize(static_cast<size_t>(kMaxConfigBytes) + 1);
        in.read(body.data(), kMaxConfigBytes + 1);
        body.resize(static_cast<size_t>(in.gcount()));
    }
    tul::JsonPtr root(body.empty() || body.size() > static_cast<size_t>(kMaxConfigBytes)
                          ? nullptr
                          : json_tokener_parse(body.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        std::fprintf(stderr, "The configuration file could not be parsed\n");
        return std::nullopt;
    }
    json_object *r = root.get();
    Settings s;
    bool ok = integer(r, "ssh_poll_time", s.ssh_poll_time);
    ok = text(r, "nimbra_address", s.nimbra_address) && ok;
    ok = text(r, "ssh_path", s.ssh_path) && ok;
    ok = text(r, "ssh_keygen_path", s.ssh_keygen_path) && ok;
    ok = text(r, "loglevel", s.loglevel) && ok;
    ok = text(r, "logfile", s.logfile) && ok;
    ok = text(r, "identity_file", s.identity_file) && ok;
    ok = text(r, "ipc_path", s.ipc_path) && ok;
    if (!ok)
        return std::nullopt;
    if (json_object *reboot = member(r, "reboot_after_fail"))
        s.reboot_after_fail = json_object_get_boolean(reboot);
    text(r, "known_hosts_file", s.known_hosts_file, false);
    text(r, "ssh_pid_file", s.ssh_pid_file, false);
    text(r, "ca_file", s.ca_file, false);
    integer(r, "local_port", s.local_port, false);
    integer(r, "retry_wait_ms", s.retry_wait_ms, false);
    if (s.local_port < 1 || s.local_port > 65535 || s.retry_wait_ms < 10) {
        std::fprintf(stderr, "The configuration holds an invalid local_port or retry_wait_ms\n");
        return std::nullopt;
    }
    return s;
}

} // namespace

std::optional<Settings> settings_load(const std::string &path) {
    try {
        return load(path);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "Not enough memory to load configuration\n");
        return std::nullopt;
    }
}

} // namespace connector
