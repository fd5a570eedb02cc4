#pragma once

// The daemon's JSON configuration. It is read again when a value is needed
// and the last read is 30 seconds old, so that an operator's change needs
// no restart; a file that cannot be read then keeps the previous values.
#include <cstdint>
#include <optional>
#include <string>

namespace otad {

struct Settings {
    std::string loglevel, logfile;
    std::string ota_server;
    std::string auth_method; // NIMBRA_DEV, NIMBRA_CFG or CERT_CFG
    std::string version_file;
    std::string working_dir;
    std::string pubkey_src, ota_pubkey;
    std::string mac_src, device_mac;
    std::string ipc_file;
    std::string install_moment, install_trigger_file;
    std::string check_moment, check_trigger_file;
    int64_t window_start = 0; // minutes after local midnight
    int64_t window_end = 0;
    std::string enabled;
    std::string remote_config_url;
    std::string device_type_src, device_type;
    std::string nb_typeid, nb_devid, nb_devkey;
    std::string cert_typeid, client_cert, client_key, client_key_passwd;
    bool no_cn_verification = false;
    std::string ca_bundle_file;
    // A package larger than this is refused while it downloads.
    int64_t max_download_bytes = 256LL * 1024 * 1024;

    bool service_enabled() const { return enabled.empty() || enabled == "true"; }
    bool remote_config_in_use() const { return remote_config_url.size() > 5; }
};

// Reads the file; nullopt after logging what is wrong (to standard error
// when the logger is not set up yet).
std::optional<Settings> settings_read(const std::string &path);

class SettingsSource {
public:
    explicit SettingsSource(std::string path) : path_(std::move(path)) {}
    bool load();
    // The values, read again first when the last read is 30 s old.
    const Settings &current();

private:
    std::string path_;
    Settings settings_;
    int64_t loaded_at_ms_ = 0;
};

} // namespace otad
