#pragma once

// The name tables of the REST interface and the store. A name that is not
// in a table reads as "UNKNOWN" (and as -1 the other way round).
#include <string_view>

namespace netman {

enum Security {
    kSecurityNone = 0,
    kSecurityWep = 1,
    kSecurityWpaPersonal = 2,
    kSecurityWpaEnterprise = 3,
    kSecurityWpa2Personal = 4,
    kSecurityWpa2Enterprise = 5,
    kSecurityWpa3Personal = 6,
    kSecurityWpa3Enterprise = 7,
};

enum WlanMode { kModeSta = 1, kModeAp = 2 };
enum WlanZone { kZoneLan = 1, kZoneWan = 2 };
enum CellularAuth { kAuthPap = 1, kAuthChap = 2, kAuthBoth = 3, kAuthNone = 4 };
enum Ipv4Method { kIpv4Manual = 1, kIpv4Dhcp = 2, kIpv4Ipv6Autoconfig = 3 };

const char *security_name(int code);
int security_code(std::string_view name);
const char *mode_name(int code);
int mode_code(std::string_view name);
const char *zone_name(int code);
int zone_code(std::string_view name);
const char *cellular_auth_name(int code); // the UCI word
int cellular_auth_code(std::string_view name); // "" and "none" give kAuthNone
const char *ipv4_method_name(int code);
int ipv4_method_code(std::string_view name);
const char *link_speed_name(int code); // 1..6
const char *channel_width_name(int nl80211_width);
const char *hardware_kind_name(int kind);
const char *interface_kind_name(int kind); // 1 ETHERNET, 2 WIFI, 3 CELLULAR

} // namespace netman
