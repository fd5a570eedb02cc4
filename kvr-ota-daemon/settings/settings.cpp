#include "settings/settings.h"

#include <libtul/handles.hpp>

#include <json-c/json.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace otad {
namespace {

constexpr int64_t kRereadMs = 30000;
constexpr std::streamsize kMaxConfigBytes = 1024 * 1024;

constexpr const char *kRequired[] = {
    "loglevel",       "logfile",         "ota_server", "ota_auth_method",    "ota_version_file",
    "ota_working_dir", "ota_pubkey_src", "mac_address_src", "ipc_file", "ota_install_moment",
    "ota_install_trigger_file",
};

json_object *member(json_object *root, const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(root, key, &value) ? value : nullptr;
}

std::string text(json_object *root, const char *key) {
    json_object *value = member(root, key);
    if (value == nullptr || json_object_is_type(value, json_type_null))
        return {};
    return json_object_get_string(value);
}

// Window bounds come as numbers or as decimal text.
int64_t number(json_object *root, const char *key, int64_t fallback) {
    json_object *value = member(root, key);
    if (value == nullptr)
        return fallback;
    if (json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_double))
        return json_object_get_int64(value);
    const char *s = json_object_get_string(value);
    char *end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(s, &end, 10);
    return (end != s && *end == '\0' && errno == 0) ? parsed : fallback;
}

int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::optional<Settings> settings_read(const std::string &path) {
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
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return std::nullopt;
    bool complete = true;
    for (const char *key : kRequired) {
        if (member(root.get(), key) == nullptr) {
            std::fprintf(stderr, "Required configuration parameter '%s' is missing\n", key);
            complete = false;
        }
    }
    if (!complete)
        return std::nullopt;
    json_object *r = root.get();
    Settings s;
    s.loglevel = text(r, "loglevel");
    s.logfile = text(r, "logfile");
    s.ota_server = text(r, "ota_server");
    s.auth_method = text(r, "ota_auth_method");
    s.version_file = text(r, "ota_version_file");
    s.working_dir = text(r, "ota_working_dir");
    s.pubkey_src = text(r, "ota_pubkey_src");
    s.ota_pubkey = text(r, "ota_pubkey");
    s.mac_src = text(r, "mac_address_src");
    s.device_mac = text(r, "device_mac");
    s.ipc_file = text(r, "ipc_file");
    s.install_moment = text(r, "ota_install_moment");
    s.install_trigger_file = text(r, "ota_install_trigger_file");
    s.check_moment = text(r, "ota_check_moment");
    s.check_trigger_file = text(r, "ota_check_trigger_file");
    s.window_start = number(r, "ota_install_window_start", 0);
    s.window_end = number(r, "ota_intall_window_end", 0);
    s.enabled = text(r, "ota_enabled");
    s.remote_config_url = text(r, "ota_remote_config_url");
    s.device_type_src = text(r, "device_type_src");
    s.device_type = text(r, "device_type");
    s.nb_typeid = text(r, "nb_typeid");
    s.nb_devid = text(r, "nb_devid");
    s.nb_devkey = text(r, "nb_devkey");
    s.cert_typeid = text(r, "typeid");
    s.client_cert = text(r, "client-cert");
    s.client_key = text(r, "client-key");
    s.client_key_passwd = text(r, "client-key-passwd");
    json_object *no_cn = member(r, "no-cn-verification");
    s.no_cn_verification = no_cn != nullptr && json_object_get_boolean(no_cn);
    s.ca_bundle_file = text(r, "ca-bundle-file");
    const int64_t max = number(r, "ota_max_download_bytes", s.max_download_bytes);
    if (max > 0)
        s.max_download_bytes = max;
    return s;
}

bool SettingsSource::load() {
    std::optional<Settings> read = settings_read(path_);
    if (!read)
        return false;
    settings_ = std::move(*read);
    loaded_at_ms_ = steady_ms();
    return true;
}

const Settings &SettingsSource::current() {
    if (steady_ms() - loaded_at_ms_ >= kRereadMs && !load())
        loaded_at_ms_ = steady_ms(); // keep the old values until the next period
    return settings_;
}

} // namespace otad
