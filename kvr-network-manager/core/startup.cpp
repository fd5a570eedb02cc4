#include "startup.h"

#include "store/names.h"
#include "system/platform.h"

#include <libnimbra-api/device.h>
#include <libtul/config.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/serv.h>
#include <libtul/system.h>

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>

namespace netman {
namespace {

constexpr const char *kTag = "NETWORK-MANAGER";

// The optional keys are read from the file itself: the configuration store
// has no reader for arrays.
std::vector<std::string> ports_from_file(const char *path) {
    std::vector<std::string> ports;
    tul::JsonPtr root(json_object_from_file(path));
    json_object *array = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), "ethernet_ports", &array) ||
        !json_object_is_type(array, json_type_array))
        return ports;
    for (std::size_t i = 0; i < json_object_array_length(array) && ports.size() < 4; ++i) {
        const char *name = json_object_get_string(json_object_array_get_idx(array, i));
        if (name != nullptr && *name != '\0' && std::strlen(name) <= 15 && std::strchr(name, '/') == nullptr &&
            std::strstr(name, "..") == nullptr)
            ports.emplace_back(name);
    }
    return ports;
}

} // namespace

bool startup_load_config(const char *path, Startup &out) {
    static const char *const required[] = {"listen_port", "log_level", "log_file"};
    for (const char *key : required)
        tul_config_set_required_key(key);
    if (!tul_config_load(path))
        return false;
    tul_log_setup(tul_config_get_string("log_level"), tul_config_get_string("log_file"));
    out.listen_port = tul_config_get_int("listen_port");
    if (out.listen_port < 1 || out.listen_port > 65535) {
        tul_log_error(kTag, "The listen port must be in the range [1, 65535]\n");
        return false;
    }
    if (tul_config_has_key("store_path"))
        out.store_path = tul_config_get_string("store_path");
    if (tul_config_has_key("token_check_url"))
        out.token_check_url = tul_config_get_string("token_check_url");
    if (tul_config_has_key("nl80211_replay"))
        out.nl80211_replay = tul_config_get_string("nl80211_replay");
    if (const char *replay = std::getenv("KVR_NM_NL80211_REPLAY"); replay && *replay)
        out.nl80211_replay = replay;
    if (tul_config_has_key("scan_second_ms"))
        out.scan_second_ms = tul_config_get_int("scan_second_ms");
    platform_from_environment();
    if (tul_config_has_key("network_init_script"))
        platform().network_init = tul_config_get_string("network_init_script");
    if (tul_config_has_key("reload_delay_ms"))
        platform().reload_delay_ms = tul_config_get_int("reload_delay_ms");
    out.ethernet_ports = ports_from_file(path);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
}

void startup_detect_hardware(Startup &startup) {
    char type_id[NB_DEVICE_TYPE_ID_SIZE] = {};
    startup.hardware_kind = nb_device_get_type_id(type_id) && strcasecmp(type_id, "orvhw002") == 0 ? 3 : 0;
    tul_log_info(kTag, "Detected HAL type %s\n", hardware_kind_name(startup.hardware_kind));
    // Only the PX301 has a known port list; others name theirs in the
    // configuration.
    if (startup.ethernet_ports.empty() && startup.hardware_kind == 3)
        startup.ethernet_ports.push_back("wan");
}

std::vector<Radio> startup_detect_radios() {
    std::vector<Radio> radios = wlan_radios();
    if (radios.empty())
        tul_log_info("WLAN", "No WLAN radios found\n");
    else
        tul_log_info("WLAN", "Detected %d WLAN radio%s\n", static_cast<int>(radios.size()),
                     radios.size() == 1 ? "" : "s");
    return radios;
}

std::unique_ptr<Scanner> startup_scanner(const Startup &startup) {
    auto transport = startup.nl80211_replay.empty() ? nl_socket_transport() : nl_replay_transport(startup.nl80211_replay);
    return std::make_unique<Scanner>(std::move(transport), startup.scan_second_ms);
}

namespace {
void watchdog_tick(void *watchdog) { static_cast<Watchdog *>(watchdog)->tick(); }
} // namespace

std::unique_ptr<Watchdog> startup_watchdog(const SettingsStore &store) {
    std::vector<std::string> modems = cellular_modems();
    if (modems.empty())
        return nullptr;
    auto watchdog = std::make_unique<Watchdog>(store, std::move(modems), watchdog_board_probe());
    tul_system_start_worker(watchdog_tick, watchdog.get(), Watchdog::kIntervalMs);
    return watchdog;
}

bool startup_serve(const Startup &startup) {
    tul_log_info(kTag, "Started listening on port %lli\n", static_cast<long long>(startup.listen_port));
    return tul_serv_start(static_cast<uint16_t>(startup.listen_port), false);
}

} // namespace netman
