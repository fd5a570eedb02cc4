/*
 * Translates stored settings into the UCI packages network, wireless and firewall. Each apply
 * function deletes the sections its settings own and writes them again from scratch, so options of
 * an earlier setting do not linger. The writes are gathered in a Steps object, and the packages
 * are committed only if all of them succeeded. The changes take effect with network_reload, which
 * apply_all calls itself and which callers of a single apply function must call afterwards.
 */
#include "uci_apply.h"

#include "store/names.h"
#include "system/platform.h"

#include <libtul/log.h>
#include <libtul/uci_store.h>

#include <string>

namespace netman {
namespace {

constexpr const char *kTag = "SYSCONFIG";
// A station interface with this SSID joins nothing; it lets the radio scan.
constexpr const char *kScanPlaceholderSsid = "d3409edd936a44a496a3df82589a7a1d";

// Each write is checked; the step fails at the first refusal.
struct Steps {
    bool ok = true;
    // The argument is evaluated before the call, so writes after a failed one are still attempted;
    // `ok` just never becomes true again, which blocks the commit.
    void operator()(bool step) { ok = ok && step; }
};

// Expects a section that was just created: add_list appends, so DNS servers would pile up in one
// that already had some.
void write_ipv4(UciEdit &network, Steps &step, const std::string &section, const Ipv4Setting &ipv4) {
    if (ipv4.method == kIpv4Manual) {
        step(network.set(section, "proto", "static"));
        step(network.set(section, "ipaddr", ipv4.addr));
        step(network.set(section, "netmask", ipv4.subnet));
        if (!ipv4.gateway.empty())
            step(network.set(section, "gateway", ipv4.gateway));
        for (const std::string &server : ipv4.dns)
            step(network.add_list(section, "dns", server));
        // Static interfaces are otherwise configured even without a link; 0 ties the address to a
        // live one.
        step(network.set(section, "force_link", "0"));
    } else if (ipv4.method == kIpv4Dhcp) {
        step(network.set(section, "proto", "dhcp"));
    } else {
        step(network.set(section, "proto", "dhcpv6"));
    }
}

// An absent metric (-1) leaves the system's default.
void write_metric(UciEdit &network, Steps &step, const std::string &section, int64_t metric) {
    if (metric >= 0)
        step(network.set(section, "metric", std::to_string(metric)));
}

void write_security(UciEdit &wireless, Steps &step, const std::string &section, const WlanSetting &w) {
    // Indexed by the security code, so the order must follow the numbering of the kSecurity
    // constants. The null entry is never read, because the range test below leaves out
    // kSecurityNone, and an open network gets no encryption option.
    static constexpr const char *kEncryption[] = {nullptr, "wep", "psk", "wpa", "psk2", "wpa2", "sae", "wpa3"};
    const bool enterprise =
        w.security == kSecurityWpaEnterprise || w.security == kSecurityWpa2Enterprise || w.security == kSecurityWpa3Enterprise;
    if (w.security > kSecurityNone && w.security <= kSecurityWpa3Enterprise)
        step(wireless.set(section, "encryption", kEncryption[w.security]));
    // Enterprise modes log in with a user name and password; the other modes store the password as
    // the shared key.
    if (enterprise) {
        step(wireless.set(section, "username", w.username));
        step(wireless.set(section, "password", w.password));
    } else {
        step(wireless.set(section, "key", w.password));
    }
}

// Finds the wifi-device section of a phy by comparing hardware paths, since section names and phy
// names are numbered independently. Looks at the first four sections and returns an empty string
// if none fits.
std::string radio_device(const UciEdit &wireless, const std::vector<Radio> &radios, const std::string &phy) {
    for (const Radio &radio : radios) {
        if (radio.phy != phy)
            continue;
        for (int i = 0; i < 4; ++i) {
            const std::string section = "@wifi-device[" + std::to_string(i) + "]";
            std::string path;
            if (wireless.get(section, "path", &path) && path == radio.path)
                return wireless.name_of(section);
        }
    }
    return "";
}

// Returns a reference by position, such as "@zone[1]". It stays valid in apply_wlan because zones
// are neither added nor removed there, only their network lists change.
std::string wan_zone(const UciEdit &firewall) {
    for (int i = 0; i < 4; ++i) {
        const std::string section = "@zone[" + std::to_string(i) + "]";
        std::string name;
        if (firewall.get(section, "name", &name) && name == "wan")
            return section;
    }
    return "";
}

} // namespace

// The phy "phy0" and a mode named "AP" give "wlanphy0AP". The name serves as section name and
// interface name, and status_answer matches live interfaces by it, so a change here would leave
// sections under the old names behind.
std::string wlan_interface_name(const std::string &phy, int mode) { return "wlan" + phy + mode_name(mode); }

// UCI section names allow no dashes, so everything but letters and digits is dropped and at most
// 15 characters are kept: "cdc-wdm0" gives "cdcwdm0", and the section becomes "wwancdcwdm0".
std::string cellular_suffix(const std::string &modem) {
    std::string suffix;
    for (char c : modem)
        if (((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && suffix.size() < 15)
            suffix.push_back(c);
    return suffix;
}

bool apply_ethernet(const Settings &settings) {
    UciEdit network("network");
    Steps step;
    const std::string hostname = system_hostname();
    for (const EthernetSetting &e : settings.ethernet) {
        step(network.delete_section(e.name));
        // Without an IPv4 setting the port is left unconfigured: its section is deleted and not
        // written again.
        if (!e.ipv4)
            continue;
        step(network.add_section("interface", e.name));
        step(network.set(e.name, "device", e.name));
        step(network.set(e.name, "hostname", hostname));
        write_metric(network, step, e.name, e.ipv4->metric);
        write_ipv4(network, step, e.name, *e.ipv4);
    }
    if (!step.ok || !network.commit()) {
        tul_log_error(kTag, "Could not apply the Ethernet settings\n");
        return false;
    }
    return true;
}

bool apply_wlan(const Settings &settings, const std::vector<Radio> &radios) {
    UciEdit network("network"), wireless("wireless"), firewall("firewall");
    Steps step;
    const std::string hostname = system_hostname();
    const std::string zone = wan_zone(firewall);
    bool any_enabled = false;
    auto write_iface = [&](const WlanSetting &w, const std::string &ifname, const std::string &device) {
        step(wireless.add_section("wifi-iface", ifname));
        step(wireless.set(ifname, "ifname", ifname));
        step(wireless.set(ifname, "device", device));
        step(wireless.set(ifname, "mode", w.mode == kModeAp ? "ap" : "sta"));
        // A WAN interface gets a network section of its own, named like itself; any other joins
        // the existing "lan" network.
        step(wireless.set(ifname, "network", w.zone == kZoneWan ? ifname : std::string("lan")));
        step(wireless.set(ifname, "ssid", w.ssid));
        write_security(wireless, step, ifname, w);
        step(wireless.set(ifname, "disabled", "0"));
    };
    for (const WlanSetting &w : settings.wlan) {
        const std::string ifname = wlan_interface_name(w.phy, w.mode);
        const bool wan = w.enabled && w.zone == kZoneWan;
        // Deleted even for a disabled entry or one moved to the LAN, so that its former WAN
        // sections disappear.
        step(network.delete_section(ifname));
        step(network.delete_section(ifname + "6"));
        if (wan) {
            step(network.add_section("interface", ifname));
            step(network.set(ifname, "ifname", ifname));
            step(network.set(ifname, "hostname", hostname));
            // A WAN interface without an IPv4 setting uses DHCP; the -1 keeps write_metric from
            // writing a metric.
            Ipv4Setting ipv4 = w.ipv4.value_or(Ipv4Setting{kIpv4Dhcp, -1, {}, {}, {}, {}});
            write_metric(network, step, ifname, ipv4.metric);
            write_ipv4(network, step, ifname, ipv4);
            // The second section, with "6" added to its name, runs DHCPv6 on the same interface,
            // as a section holds one protocol.
            step(network.add_section("interface", ifname + "6"));
            step(network.set(ifname + "6", "ifname", ifname));
            step(network.set(ifname + "6", "hostname", hostname));
            step(network.set(ifname + "6", "proto", "dhcp6"));
        }
        step(wireless.delete_section(ifname));
        if (w.enabled) {
            const std::string device = radio_device(wireless, radios, w.phy);
            if (device.empty()) {
                tul_log_warning(kTag, "No radio device for '%s', its interface is left out\n", w.phy.c_str());
            } else {
                // Set only when the radio has a device section, so an enabled entry for absent
                // hardware does not keep the scan interface below from being written.
                any_enabled = true;
                write_iface(w, ifname, device);
            }
        }
        if (!zone.empty()) {
            // Removing the name before adding it keeps it in the zone once however often the
            // settings are applied, and takes it out when the interface leaves the WAN.
            step(firewall.delete_list(zone, "network", ifname));
            if (wan)
                step(firewall.add_list(zone, "network", ifname));
        }
    }
    // With no interface on any radio there would be nothing to scan with, so a station is put on
    // the first one. In the LAN zone it needs no network section and no firewall entry.
    if (!any_enabled && !radios.empty()) {
        WlanSetting scan;
        scan.enabled = true;
        scan.phy = radios.front().phy;
        scan.mode = kModeSta;
        scan.zone = kZoneLan;
        scan.ssid = kScanPlaceholderSsid;
        scan.security = kSecurityNone;
        const std::string device = radio_device(wireless, radios, scan.phy);
        if (!device.empty())
            write_iface(scan, wlan_interface_name(scan.phy, kModeSta), device);
    }
    // The commits run in this order and stop at the first failure, so the firewall is written
    // last, once the interfaces it names are in place.
    if (!step.ok || !network.commit() || !wireless.commit() || !firewall.commit()) {
        tul_log_error(kTag, "Could not apply the Wi-Fi settings\n");
        return false;
    }
    return true;
}

bool apply_cellular(const Settings &settings) {
    UciEdit network("network");
    Steps step;
    for (const CellularSetting &c : settings.cellular) {
        const std::string suffix = cellular_suffix(c.modem);
        // A modem name without a letter or digit yields no usable section name, so the entry is
        // skipped.
        if (suffix.empty())
            continue;
        const std::string s = "wwan" + suffix;
        step(network.delete_section(s));
        // For a disabled modem the deletion above is the whole work.
        if (!c.enabled)
            continue;
        step(network.add_section("interface", s));
        step(network.set(s, "proto", "qmi"));
        step(network.set(s, "device", "/dev/" + c.modem));
        step(network.set(s, "metric", std::to_string(c.metric)));
        step(network.set(s, "timeout", "30"));
        step(network.set(s, "abort_search", "false"));
        step(network.set(s, "pdptype", "ipv4"));
        step(network.set(s, "daemon", "false"));
        step(network.set(s, "apn", c.apn));
        step(network.set(s, "auth", cellular_auth_name(c.auth)));
        // Empty credentials are left out rather than written as empty options; many SIM cards need
        // none of them.
        if (!c.username.empty())
            step(network.set(s, "username", c.username));
        if (!c.password.empty())
            step(network.set(s, "password", c.password));
        if (!c.pincode.empty())
            step(network.set(s, "pincode", c.pincode));
    }
    if (!step.ok || !network.commit()) {
        tul_log_error(kTag, "Could not apply the cellular settings\n");
        return false;
    }
    return true;
}

bool apply_all(const Settings &settings, const std::vector<Radio> &radios) {
    // Each kind is applied even when another fails.
    const bool ethernet = apply_ethernet(settings);
    const bool wlan = apply_wlan(settings, radios);
    const bool cellular = apply_cellular(settings);
    const bool ok = ethernet && wlan && cellular;
    // One reload covers the three kinds, and it runs after a partial failure too, so that the
    // kinds that did commit take effect.
    network_reload();
    return ok;
}

} // namespace netman
