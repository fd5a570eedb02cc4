/*
 * Serves the network settings as JSON over REST. The POST handlers turn a body into a settings
 * element and pass it through store_and_apply, which saves it, writes the system configuration
 * from the saved state and reloads the network, one request at a time. The GET handlers join live
 * data from the scanner and the watchdog with the stored settings. Everything hangs on one Service
 * pointer that routes_register sets, so that call has to come before a request is handled or a
 * status is built. Handlers check no access themselves and rely on the middlewares registered
 * there.
 */
#include "routes.h"

#include "apply/uci_apply.h"
#include "guard.h"
#include "status/interfaces.h"
#include "store/names.h"
#include "system/platform.h"

#include <libtul/handles.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>
#include <libtul/serv.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace netman {
namespace {

constexpr const char *kSoftwareVersion = "0.0.1";

// Borrowed, not owned, and read without a lock: it is set once at registration and stays the same
// while requests run.
Service *service = nullptr;
// One apply at a time: each reads and rewrites whole packages.
std::mutex apply_mutex;

// Takes over the reference to `json` and releases the object the response held before. Without
// `json` the body becomes an empty object, so error answers are valid JSON too.
void answer(tul_serv_res *res, int status, json_object *json = nullptr) {
    res->status = status;
    json_object_put(res->json);
    res->json = json != nullptr ? json : json_object_new_object();
}

// Passes the length along, so a value with a zero byte inside, which an SSID may contain, is not
// cut short there.
void add(json_object *o, const char *key, const std::string &value) {
    json_object_object_add(o, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

json_object *point_json(const AccessPoint &p) {
    json_object *o = json_object_new_object();
    add(o, "bssid", p.bssid);
    add(o, "ssid", p.ssid);
    json_object_object_add(o, "security", json_object_new_string(security_name(p.security)));
    char signal[32];
    std::snprintf(signal, sizeof signal, "%.2f", p.signal);
    // The text goes along with the number so that it prints with two decimals, -57.3 as -57.30,
    // instead of the library's long default form.
    json_object_object_add(o, "signal", json_object_new_double_s(p.signal, signal));
    json_object_object_add(o, "quality", json_object_new_int(p.quality));
    json_object_object_add(o, "channel", json_object_new_int(p.channel));
    return o;
}

json_object *scan_list() {
    json_object *list = json_object_new_array();
    // Without a scanner the list is empty rather than null, so clients can loop over it either
    // way.
    if (service->scanner != nullptr)
        for (const AccessPoint &p : service->scanner->access_points())
            json_object_array_add(list, point_json(p));
    return list;
}

// Stored elements as answers show them: passwords and PINs only as whether
// they are set.
json_object *stored_wlan_json(const WlanSetting &w) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "enabled", json_object_new_boolean(w.enabled));
    add(o, "phy", w.phy);
    json_object_object_add(o, "mode", json_object_new_string(mode_name(w.mode)));
    json_object_object_add(o, "zone", json_object_new_string(zone_name(w.zone)));
    add(o, "target_ssid", w.ssid);
    json_object_object_add(o, "security", json_object_new_string(security_name(w.security)));
    add(o, "username", w.username);
    json_object_object_add(o, "password_set", json_object_new_boolean(!w.password.empty()));
    // The key is left out, not set to null, when no IPv4 setting is stored.
    if (w.ipv4)
        json_object_object_add(o, "ipv4", ipv4_to_json(*w.ipv4));
    return o;
}

json_object *stored_cellular_json(const CellularSetting &c) {
    json_object *o = json_object_new_object();
    add(o, "modem", c.modem);
    json_object_object_add(o, "enabled", json_object_new_boolean(c.enabled));
    add(o, "apn", c.apn);
    json_object_object_add(o, "auth", json_object_new_string(cellular_auth_name(c.auth)));
    add(o, "username", c.username);
    json_object_object_add(o, "password_set", json_object_new_boolean(!c.password.empty()));
    json_object_object_add(o, "pincode_set", json_object_new_boolean(!c.pincode.empty()));
    json_object_object_add(o, "metric", json_object_new_int64(c.metric));
    return o;
}

// Finds the radio whose kernel index in sysfs equals `wiphy`, since a radio's name need not
// contain its index. If none matches, the name is made up from the number, so 2 gives "phy2".
std::string phy_of(uint32_t wiphy) {
    for (const Radio &radio : service->radios) {
        const std::string index = read_small_file(platform().sysfs + "/class/ieee80211/" + radio.phy + "/index", 16);
        char *end = nullptr;
        const unsigned long number = std::strtoul(index.c_str(), &end, 10);
        // strtoul gives 0 for text without digits, so a missing or unreadable index file would
        // otherwise pass for radio 0.
        if (!index.empty() && end != index.c_str() && number == wiphy)
            return radio.phy;
    }
    return "phy" + std::to_string(wiphy);
}

// Adding a member hands over a reference, so each value gets one more before `from` is released;
// without it the values would be freed along with `from`. A key present in both ends up with the
// value of `from`. The caller must not use `from` afterwards.
void merge(json_object *into, json_object *from) {
    json_object_object_foreach(from, key, value) json_object_object_add(into, key, json_object_get(value));
    json_object_put(from);
}

// The lock spans saving, applying and reloading, so two requests cannot interleave their rewrites.
// When change() returns false nothing is applied. When applying fails, the saved edit is not taken
// back here and the reload still runs; the caller just sees false.
bool store_and_apply(const std::function<bool(Settings &)> &edit, bool (*apply)(const Settings &)) {
    std::lock_guard lock(apply_mutex);
    if (!service->store->change(edit))
        return false;
    const bool ok = apply(service->store->snapshot());
    network_reload();
    return ok;
}

// Brings apply_wlan, which also needs the radios, to the one-argument form store_and_apply
// expects.
bool apply_wlan_now(const Settings &settings) { return apply_wlan(settings, service->radios); }

// Replaces the first element that `same` matches, keeping its place in the list, or appends a new
// one. Appending can move the vector's storage, so pointers into the list are not to be used after
// this call.
template <typename T, typename Same> void put(std::vector<T> &list, T element, Same same) {
    for (T &stored : list) {
        if (same(stored, element)) {
            stored = std::move(element);
            return;
        }
    }
    list.push_back(std::move(element));
}

void system_handler(tul_serv_req *, tul_serv_res *res) { answer(res, 200, status_answer(*service)); }

void ethernet_handler(tul_serv_req *req, tul_serv_res *res) {
    EthernetSetting e;
    // This body can be judged without the stored settings, so a bad one is refused before the lock
    // is taken.
    if (!ethernet_from_request(req->json, e))
        return answer(res, 400);
    const bool ok = store_and_apply(
        [&](Settings &s) {
            put(s.ethernet, e, same_ethernet);
            return true;
        },
        apply_ethernet);
    answer(res, ok ? 200 : 500);
}

void available_handler(tul_serv_req *, tul_serv_res *res) { answer(res, 200, scan_list()); }

void wlan_handler(tul_serv_req *req, tul_serv_res *res) {
    // Set inside the edit to tell a refused body (400) from a failure to save or apply (500);
    // store_and_apply returns false in both cases.
    bool bad = false;
    const bool ok = store_and_apply(
        [&](Settings &s) {
            // The probe carries just the phy and mode of the body, enough to look up the stored
            // element the request is about. This happens inside the edit so that the element
            // cannot change between lookup and replacement.
            WlanSetting probe, w;
            std::string mode;
            tul::json::read_text(req->json, "phy", probe.phy);
            if (tul::json::read_text(req->json, "mode", mode))
                probe.mode = mode_code(mode);
            // Points into s.wlan, so it is used up by wlan_from_request before put() may move the
            // list. It stays null for an element not stored yet.
            const WlanSetting *stored = nullptr;
            for (const WlanSetting &candidate : s.wlan)
                if (same_wlan(candidate, probe))
                    stored = &candidate;
            if (!wlan_from_request(req->json, stored, w)) {
                bad = true;
                return false;
            }
            put(s.wlan, w, same_wlan);
            return true;
        },
        apply_wlan_now);
    answer(res, bad ? 400 : ok ? 200 : 500);
}

// A short form of wlan_handler that switches the access point of one radio on or off, with name,
// zone and security filled in here.
void wlanconfig_handler(tul_serv_req *req, tul_serv_res *res) {
    bool enabled = false;
    std::string password, phy;
    if (!tul::json::read_bool(req->json, "enabled", enabled))
        return answer(res, 400);
    // An absent phy is fine and means the first radio; one that is present but not text is an
    // error.
    if (tul::json::member(req->json, "phy") != nullptr && !tul::json::read_text(req->json, "phy", phy))
        return answer(res, 400);
    if (phy.empty() && !service->radios.empty())
        phy = service->radios.front().phy;
    // WPA passphrases have 8 to 63 characters. Switching off needs neither a password nor a radio.
    if (enabled && (!tul::json::read_text(req->json, "password", password) || password.size() < 8 ||
                    password.size() > 63 || phy.empty()))
        return answer(res, 400);
    bool bad = false;
    const bool ok = store_and_apply(
        [&](Settings &s) {
            if (!enabled) {
                // Entries are disabled, not removed, so that apply_wlan still meets them and
                // deletes their sections. The phy is empty here only on a machine without radios,
                // and then the access points of all phys are disabled.
                for (WlanSetting &w : s.wlan)
                    if (w.mode == kModeAp && (phy.empty() || w.phy == phy))
                        w.enabled = false;
                return true;
            }
            // Built as a request body so that the access point passes through the same parser as
            // one sent to wlan_handler. The null stored element means nothing comes from an
            // earlier entry.
            tul::JsonPtr body(json_object_new_object());
            json_object_object_add(body.get(), "enabled", json_object_new_boolean(true));
            json_object_object_add(body.get(), "phy", json_object_new_string(phy.c_str()));
            json_object_object_add(body.get(), "mode", json_object_new_string("AP"));
            json_object_object_add(body.get(), "zone", json_object_new_string("LAN"));
            // An SSID holds at most 32 bytes, so a longer host name is cut.
            json_object_object_add(body.get(), "ssid", json_object_new_string(system_hostname().substr(0, 32).c_str()));
            json_object_object_add(body.get(), "security", json_object_new_string("WPA2-PERSONAL"));
            json_object_object_add(body.get(), "password", json_object_new_string(password.c_str()));
            WlanSetting w;
            if (!wlan_from_request(body.get(), nullptr, w)) {
                bad = true;
                return false;
            }
            put(s.wlan, w, same_wlan);
            return true;
        },
        apply_wlan_now);
    answer(res, bad ? 400 : ok ? 200 : 500);
}

// Works like wlan_handler, with the modem name alone as the key: the stored element is looked up
// inside the edit and used before put() may move the list.
void cellular_handler(tul_serv_req *req, tul_serv_res *res) {
    bool bad = false;
    const bool ok = store_and_apply(
        [&](Settings &s) {
            CellularSetting probe, c;
            tul::json::read_text(req->json, "modem", probe.modem);
            const CellularSetting *stored = nullptr;
            for (const CellularSetting &candidate : s.cellular)
                if (same_cellular(candidate, probe))
                    stored = &candidate;
            if (!cellular_from_request(req->json, stored, c)) {
                bad = true;
                return false;
            }
            put(s.cellular, c, same_cellular);
            return true;
        },
        apply_cellular);
    answer(res, bad ? 400 : ok ? 200 : 500);
}

} // namespace

// Builds one object from live and stored state; the caller owns it. The settings are copied once
// at the start, so the live sections and "stored" agree even if a request changes the store
// meanwhile.
json_object *status_answer(const Service &svc) {
    const Settings settings = svc.store->snapshot();
    json_object *root = json_object_new_object();
    json_object_object_add(root, "software_version", json_object_new_string(kSoftwareVersion));
    json_object *ethernet = json_object_new_array();
    // Here the index is the position in ethernet_ports, while the wlan entries below carry the
    // kernel's interface index.
    int index = 0;
    for (const std::string &port : svc.ethernet_ports) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "index", json_object_new_int(index++));
        add_interface_status(o, port);
        json_object_array_add(ethernet, o);
    }
    json_object_object_add(root, "ethernet", ethernet);
    json_object *wlan = json_object_new_array();
    if (svc.scanner != nullptr) {
        for (const WlanInterface &i : svc.scanner->interfaces()) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "index", json_object_new_int(static_cast<int>(i.ifindex)));
            add_interface_status(o, i.ifname);
            const std::string phy = phy_of(i.wiphy);
            add(o, "phy", phy);
            // An access point counts as connected whenever it exists; a station needs the BSSID of
            // the network it joined.
            json_object_object_add(o, "connected",
                                   json_object_new_boolean(i.mode == kModeAp || !i.bssid.empty()));
            json_object_object_add(o, "mode", json_object_new_string(mode_name(i.mode)));
            json_object_object_add(o, "channel", json_object_new_int(i.channel));
            json_object_object_add(o, "channel_width", json_object_new_string(channel_width_name(i.channel_width)));
            json_object_object_add(o, "tx_power", json_object_new_double(i.tx_power));
            json_object_object_add(o, "signal", json_object_new_double(i.signal));
            json_object_object_add(o, "quality", json_object_new_int(i.quality));
            add(o, "bssid", i.bssid);
            add(o, "ssid", i.ssid);
            // Matches through the name apply_wlan gives the interface. The merge adds the stored
            // fields and overwrites "phy" and "mode"; the live "ssid" survives because the stored
            // one is called "target_ssid".
            for (const WlanSetting &w : settings.wlan)
                if (wlan_interface_name(w.phy, w.mode) == i.ifname)
                    merge(o, stored_wlan_json(w));
            json_object_array_add(wlan, o);
        }
    }
    json_object_object_add(root, "wlan", wlan);
    json_object *cellular = json_object_new_array();
    // Lists the modems the watchdog knows. A stored modem it does not report appears only under
    // "stored" below.
    if (svc.watchdog != nullptr) {
        for (const ModemStatus &m : svc.watchdog->states()) {
            json_object *o = json_object_new_object();
            add(o, "modem", m.modem);
            for (const CellularSetting &c : settings.cellular)
                if (c.modem == m.modem)
                    merge(o, stored_cellular_json(c));
            json_object_object_add(o, "connected", json_object_new_boolean(m.state == kModemConnected));
            json_object_array_add(cellular, o);
        }
    }
    json_object_object_add(root, "cellular", cellular);
    json_object_object_add(root, "available_wlans", scan_list());
    // What is stored, whether or not its hardware is present now.
    json_object *stored = json_object_new_object();
    json_object *se = json_object_new_array();
    for (const EthernetSetting &e : settings.ethernet) {
        json_object *o = json_object_new_object();
        add(o, "name", e.name);
        if (e.ipv4)
            json_object_object_add(o, "ipv4", ipv4_to_json(*e.ipv4));
        json_object_array_add(se, o);
    }
    json_object *sw = json_object_new_array();
    for (const WlanSetting &w : settings.wlan)
        json_object_array_add(sw, stored_wlan_json(w));
    json_object *sc = json_object_new_array();
    for (const CellularSetting &c : settings.cellular)
        json_object_array_add(sc, stored_cellular_json(c));
    json_object_object_add(stored, "ethernet", se);
    json_object_object_add(stored, "wlan", sw);
    json_object_object_add(stored, "cellular", sc);
    json_object_object_add(root, "stored", stored);
    json_object *radios = json_object_new_array();
    for (const Radio &r : svc.radios)
        json_object_array_add(radios, json_object_new_string(r.phy.c_str()));
    json_object_object_add(root, "radios", radios);
    return root;
}

// The service pointer is set first because the handlers read it. The guard goes in as head
// middleware, ahead of the body, and the CORS step as an ordinary one. The flag is true for the
// POST routes, whose handlers read req->json.
void routes_register(Service *svc) {
    service = svc;
    tul_serv_add_head_middleware("auth", guard_middleware);
    tul_serv_add_middleware("cors", guard_cors_middleware);
    tul_serv_add_rest_route(TUL_SERV_GET, "/network/system", false, system_handler);
    tul_serv_add_rest_route(TUL_SERV_POST, "/network/ethernet", true, ethernet_handler);
    tul_serv_add_rest_route(TUL_SERV_GET, "/network/wlan/available", false, available_handler);
    tul_serv_add_rest_route(TUL_SERV_POST, "/network/wlan", true, wlan_handler);
    tul_serv_add_rest_route(TUL_SERV_POST, "/network/wlanconfignetwork", true, wlanconfig_handler);
    tul_serv_add_rest_route(TUL_SERV_POST, "/network/cellular", true, cellular_handler);
}

} // namespace netman
