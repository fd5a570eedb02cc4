#include "settings.h"

#include "names.h"

#include <libtul/handles.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>
#include <libtul/system.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace netman {
namespace {

constexpr const char *kTag = "NETWORK-MANAGER";
constexpr std::size_t kNameMax = 15, kSsidMax = 32, kTextMax = 63, kPinMax = 8, kModemIdentity = 31;
constexpr std::size_t kMaxStoreSize = 1 << 20;

bool section_word(const std::string &name) {
    if (name.empty() || name.size() > kNameMax)
        return false;
    for (char c : name)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

bool dotted_quad(const std::string &text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A text that fits; a longer one is refused rather than cut, since a cut
// SSID or password names another network.
bool bounded_text(json_object *body, const char *key, std::size_t max, std::string &out) {
    return tul::json::read_text(body, key, out) && out.size() <= max && out.find('\0') == std::string::npos;
}

bool optional_text(json_object *body, const char *key, std::size_t max, std::string &out, bool &present) {
    present = tul::json::member(body, key) != nullptr;
    return !present || bounded_text(body, key, max, out);
}

void add_text(json_object *object, const char *key, const std::string &value) {
    json_object_object_add(object, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

void add_int(json_object *object, const char *key, int64_t value) {
    json_object_object_add(object, key, json_object_new_int64(value));
}

std::string read_or_empty(json_object *object, const char *key) {
    std::string text;
    tul::json::read_text(object, key, text);
    return text;
}

int64_t int_or(json_object *object, const char *key, int64_t fallback) {
    int64_t value = fallback;
    tul::json::read_int64(object, key, value);
    return value;
}

bool bool_or(json_object *object, const char *key, bool fallback) {
    bool value = fallback;
    tul::json::read_bool(object, key, value);
    return value;
}

} // namespace

bool ipv4_from_json(json_object *object, Ipv4Setting &out) {
    if (object == nullptr || !json_object_is_type(object, json_type_object))
        return false;
    std::string method;
    if (!tul::json::read_text(object, "cfg_method", method) || (out.method = ipv4_method_code(method)) < 0)
        return false;
    out.metric = -1;
    if (json_object *metric = tul::json::member(object, "metric")) {
        if (!json_object_is_type(metric, json_type_int))
            return false;
        out.metric = json_object_get_int64(metric);
    }
    if (out.method != kIpv4Manual)
        return true;
    if (!tul::json::read_text(object, "addr", out.addr) || !dotted_quad(out.addr) ||
        !tul::json::read_text(object, "subnet", out.subnet) || !dotted_quad(out.subnet))
        return false;
    if (tul::json::member(object, "gateway") != nullptr &&
        (!tul::json::read_text(object, "gateway", out.gateway) || !dotted_quad(out.gateway)))
        return false;
    if (json_object *dns = tul::json::member(object, "dns")) {
        if (!json_object_is_type(dns, json_type_array))
            return false;
        const std::size_t count = json_object_array_length(dns);
        for (std::size_t i = 0; i < count && out.dns.size() < 4; ++i) {
            json_object *entry = json_object_array_get_idx(dns, i);
            if (!json_object_is_type(entry, json_type_string))
                return false;
            std::string server(tul::json::text_of(entry));
            if (!dotted_quad(server))
                return false;
            out.dns.push_back(std::move(server));
        }
    }
    return true;
}

json_object *ipv4_to_json(const Ipv4Setting &ipv4) {
    json_object *object = json_object_new_object();
    json_object_object_add(object, "cfg_method", json_object_new_string(ipv4_method_name(ipv4.method)));
    add_int(object, "metric", ipv4.metric);
    if (ipv4.method == kIpv4Manual) {
        add_text(object, "addr", ipv4.addr);
        add_text(object, "subnet", ipv4.subnet);
        if (!ipv4.gateway.empty())
            add_text(object, "gateway", ipv4.gateway);
        json_object *dns = json_object_new_array();
        for (const std::string &server : ipv4.dns)
            json_object_array_add(dns, json_object_new_string(server.c_str()));
        json_object_object_add(object, "dns", dns);
    }
    return object;
}

namespace {

bool optional_ipv4(json_object *body, std::optional<Ipv4Setting> &out, bool &ipv6) {
    if (json_object *ipv4 = tul::json::member(body, "ipv4")) {
        Ipv4Setting parsed;
        if (!ipv4_from_json(ipv4, parsed))
            return false;
        out = std::move(parsed);
    }
    json_object *v6 = tul::json::member(body, "ipv6");
    ipv6 = v6 != nullptr && json_object_is_type(v6, json_type_object);
    return true;
}

} // namespace

bool ethernet_from_request(json_object *body, EthernetSetting &out) {
    return bounded_text(body, "name", kNameMax, out.name) && section_word(out.name) &&
           optional_ipv4(body, out.ipv4, out.ipv6);
}

bool wlan_from_request(json_object *body, const WlanSetting *stored, WlanSetting &out) {
    std::string mode, zone, security;
    if (!tul::json::read_bool(body, "enabled", out.enabled) || !bounded_text(body, "phy", kNameMax, out.phy) ||
        !section_word(out.phy) || !tul::json::read_text(body, "mode", mode) ||
        !tul::json::read_text(body, "zone", zone) || !bounded_text(body, "ssid", kSsidMax, out.ssid) ||
        !tul::json::read_text(body, "security", security))
        return false;
    out.mode = mode_code(mode);
    out.zone = zone_code(zone);
    out.security = security_code(security);
    if (out.mode < 0 || out.zone < 0 || out.security < 0)
        return false;
    bool has_user = false, has_password = false;
    if (!optional_text(body, "username", kTextMax, out.username, has_user) ||
        !optional_text(body, "password", kTextMax, out.password, has_password))
        return false;
    if (!has_password && stored != nullptr)
        out.password = stored->password;
    return optional_ipv4(body, out.ipv4, out.ipv6);
}

bool cellular_from_request(json_object *body, const CellularSetting *stored, CellularSetting &out) {
    std::string auth;
    if (!tul::json::read_bool(body, "enabled", out.enabled) ||
        !bounded_text(body, "modem", kModemIdentity, out.modem) || out.modem.empty() ||
        !bounded_text(body, "apn", kTextMax, out.apn) || !tul::json::read_text(body, "auth", auth) ||
        !bounded_text(body, "username", kTextMax, out.username) || !tul::json::read_int64(body, "metric", out.metric))
        return false;
    if ((out.auth = cellular_auth_code(auth)) < 0)
        return false;
    // The modem is a device name under /dev.
    for (char c : out.modem)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
            return false;
    // The password and the PIN are required unless they are stored already:
    // answers never carry them back to be sent again.
    bool has_password = false, has_pin = false;
    if (!optional_text(body, "password", kTextMax, out.password, has_password) ||
        !optional_text(body, "pincode", kPinMax, out.pincode, has_pin))
        return false;
    if ((!has_password || !has_pin) && stored == nullptr)
        return false;
    if (!has_password)
        out.password = stored->password;
    if (!has_pin)
        out.pincode = stored->pincode;
    for (char c : out.pincode)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool same_ethernet(const EthernetSetting &a, const EthernetSetting &b) {
    return a.name.substr(0, kNameMax) == b.name.substr(0, kNameMax);
}
bool same_wlan(const WlanSetting &a, const WlanSetting &b) { return a.phy == b.phy && a.mode == b.mode; }
bool same_cellular(const CellularSetting &a, const CellularSetting &b) {
    return a.modem.substr(0, kModemIdentity) == b.modem.substr(0, kModemIdentity);
}

std::string SettingsStore::serialise(const Settings &settings) {
    tul::JsonPtr root(json_object_new_object());
    json_object *ethernet = json_object_new_array();
    for (const EthernetSetting &e : settings.ethernet) {
        json_object *o = json_object_new_object();
        add_text(o, "name", e.name);
        if (e.ipv4)
            json_object_object_add(o, "ipv4", ipv4_to_json(*e.ipv4));
        if (e.ipv6)
            json_object_object_add(o, "ipv6", json_object_new_object());
        json_object_array_add(ethernet, o);
    }
    json_object_object_add(root.get(), "ethernet", ethernet);
    json_object *wlan = json_object_new_array();
    for (const WlanSetting &w : settings.wlan) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "enabled", json_object_new_boolean(w.enabled));
        add_text(o, "phy", w.phy);
        add_int(o, "mode", w.mode);
        add_int(o, "zone", w.zone);
        add_text(o, "ssid", w.ssid);
        add_int(o, "security", w.security);
        add_text(o, "username", w.username);
        add_text(o, "password", w.password);
        if (w.ipv4)
            json_object_object_add(o, "ipv4", ipv4_to_json(*w.ipv4));
        if (w.ipv6)
            json_object_object_add(o, "ipv6", json_object_new_object());
        json_object_array_add(wlan, o);
    }
    json_object_object_add(root.get(), "wlan", wlan);
    json_object *cellular = json_object_new_array();
    for (const CellularSetting &c : settings.cellular) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "enabled", json_object_new_boolean(c.enabled));
        add_text(o, "modem", c.modem);
        add_text(o, "apn", c.apn);
        add_int(o, "auth", c.auth);
        add_text(o, "username", c.username);
        add_text(o, "password", c.password);
        add_text(o, "pincode", c.pincode);
        add_int(o, "metric", c.metric);
        json_object_array_add(cellular, o);
    }
    json_object_object_add(root.get(), "cellular", cellular);
    return json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED);
}

bool SettingsStore::parse(const std::string &text, Settings &out) {
    tul::JsonPtr root(json_tokener_parse(text.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return false;
    auto each = [&](const char *key, auto &&fn) {
        json_object *array = tul::json::member(root.get(), key);
        if (array == nullptr || !json_object_is_type(array, json_type_array))
            return;
        for (std::size_t i = 0; i < json_object_array_length(array); ++i) {
            json_object *o = json_object_array_get_idx(array, i);
            if (json_object_is_type(o, json_type_object))
                fn(o);
        }
    };
    auto ipv4_of = [](json_object *o, std::optional<Ipv4Setting> &ipv4, bool &ipv6) {
        Ipv4Setting parsed;
        if (ipv4_from_json(tul::json::member(o, "ipv4"), parsed))
            ipv4 = std::move(parsed);
        ipv6 = tul::json::member(o, "ipv6") != nullptr;
    };
    each("ethernet", [&](json_object *o) {
        EthernetSetting e;
        e.name = read_or_empty(o, "name");
        ipv4_of(o, e.ipv4, e.ipv6);
        if (section_word(e.name))
            out.ethernet.push_back(std::move(e));
    });
    each("wlan", [&](json_object *o) {
        WlanSetting w;
        w.enabled = bool_or(o, "enabled", false);
        w.phy = read_or_empty(o, "phy");
        w.mode = static_cast<int>(int_or(o, "mode", 0));
        w.zone = static_cast<int>(int_or(o, "zone", 0));
        w.ssid = read_or_empty(o, "ssid");
        w.security = static_cast<int>(int_or(o, "security", 0));
        w.username = read_or_empty(o, "username");
        w.password = read_or_empty(o, "password");
        ipv4_of(o, w.ipv4, w.ipv6);
        if (section_word(w.phy))
            out.wlan.push_back(std::move(w));
    });
    each("cellular", [&](json_object *o) {
        CellularSetting c;
        c.enabled = bool_or(o, "enabled", false);
        c.modem = read_or_empty(o, "modem");
        c.apn = read_or_empty(o, "apn");
        c.auth = static_cast<int>(int_or(o, "auth", kAuthNone));
        c.username = read_or_empty(o, "username");
        c.password = read_or_empty(o, "password");
        c.pincode = read_or_empty(o, "pincode");
        c.metric = int_or(o, "metric", 0);
        if (!c.modem.empty())
            out.cellular.push_back(std::move(c));
    });
    return true;
}

bool SettingsStore::load(const std::string &path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    settings_ = Settings{};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return true;
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().size() > kMaxStoreSize || !parse(text.str(), settings_)) {
        tul_log_error(kTag, "The settings store '%s' could not be read\n", path.c_str());
        settings_ = Settings{};
        return false;
    }
    return true;
}

Settings SettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

bool SettingsStore::change(const std::function<bool(Settings &)> &edit) {
    std::lock_guard lock(mutex_);
    Settings next = settings_;
    if (!edit(next))
        return false;
    const std::string text = serialise(next);
    // The store holds passwords: owner only, also for a file made now.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    if (!tul_system_write_file_atomic(path_.c_str(), text.data(), text.size())) {
        tul_log_error(kTag, "Could not write the settings store '%s' (%d): %s\n", path_.c_str(), errno,
                      strerror(errno));
        return false;
    }
    settings_ = std::move(next);
    return true;
}

} // namespace netman
