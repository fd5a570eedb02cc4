#pragma once

// The wanted network settings: the records, their reading from requests
// and the JSON store file they are kept in.
#include <json-c/json.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace netman {

struct Ipv4Setting {
    int method = 0; // names.h Ipv4Method
    int64_t metric = -1;
    std::string addr, subnet, gateway;
    std::vector<std::string> dns; // at most 4
};

struct EthernetSetting {
    std::string name;
    std::optional<Ipv4Setting> ipv4;
    bool ipv6 = false;
};

struct WlanSetting {
    bool enabled = false;
    std::string phy;
    int mode = 0, zone = 0;
    std::string ssid;
    int security = 0;
    std::string username, password;
    std::optional<Ipv4Setting> ipv4;
    bool ipv6 = false;
};

struct CellularSetting {
    bool enabled = false;
    std::string modem, apn;
    int auth = 0;
    std::string username, password, pincode;
    int64_t metric = 0;
};

struct Settings {
    std::vector<EthernetSetting> ethernet;
    std::vector<WlanSetting> wlan;
    std::vector<CellularSetting> cellular;
};

// Request bodies. False: a required key is missing or a value is not one
// (the caller answers 400). Interface and radio names must be usable as
// configuration section names: letters, digits and '_'.
bool ethernet_from_request(json_object *body, EthernetSetting &out);
// `stored` (may be null) is the element of the same identity: an absent
// password keeps its password, since answers never carry it back.
bool wlan_from_request(json_object *body, const WlanSetting *stored, WlanSetting &out);
bool cellular_from_request(json_object *body, const CellularSetting *stored, CellularSetting &out);
bool ipv4_from_json(json_object *object, Ipv4Setting &out);
json_object *ipv4_to_json(const Ipv4Setting &ipv4);

// The store file, read once and rewritten whole after every change.
// Shared by the HTTP workers, the appliers and the watchdog: one lock.
class SettingsStore {
  public:
    // A missing file is an empty store; an unreadable one fails.
    bool load(const std::string &path);
    Settings snapshot() const;
    // Changes the settings under the lock and writes the file; false when
    // the change refused or the file could not be written (nothing changes).
    bool change(const std::function<bool(Settings &)> &edit);

    static std::string serialise(const Settings &settings);
    static bool parse(const std::string &text, Settings &out);

  private:
    mutable std::mutex mutex_;
    Settings settings_;
    std::string path_;
};

// The identity of elements: a new element replaces the stored one.
bool same_ethernet(const EthernetSetting &a, const EthernetSetting &b);
bool same_wlan(const WlanSetting &a, const WlanSetting &b);
bool same_cellular(const CellularSetting &a, const CellularSetting &b);

} // namespace netman
