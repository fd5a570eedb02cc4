#include "names.h"

#include <array>

namespace netman {
namespace {

constexpr const char *kUnknown = "UNKNOWN";

template <std::size_t N> const char *name_at(const std::array<const char *, N> &names, int code, int first) {
    const int index = code - first;
    return index >= 0 && index < static_cast<int>(N) ? names[static_cast<std::size_t>(index)] : kUnknown;
}

template <std::size_t N> int code_of(const std::array<const char *, N> &names, std::string_view name, int first) {
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i])
            return static_cast<int>(i) + first;
    return -1;
}

constexpr std::array<const char *, 8> kSecurity = {"NONE", "WEP", "WPA-PERSONAL", "WPA-ENTERPRISE",
                                                   "WPA2-PERSONAL", "WPA2-ENTERPRISE", "WPA3-PERSONAL",
                                                   "WPA3-ENTERPRISE"};
constexpr std::array<const char *, 2> kModes = {"STA", "AP"};
constexpr std::array<const char *, 2> kZones = {"LAN", "WAN"};
constexpr std::array<const char *, 4> kAuth = {"pap", "chap", "both", "none"};
constexpr std::array<const char *, 3> kMethods = {"MANUAL", "DHCP", "IPV6_AUTOCONFIG"};
constexpr std::array<const char *, 6> kSpeeds = {"10MB_HALF_DUPLEX",  "10MB_FULL_DUPLEX",   "100MB_HALF_DUPLEX",
                                                 "100MB_FULL_DUPLEX", "1000MB_HALF_DUPLEX", "1000MB_FULL_DUPLEX"};
// In the order of the kernel's nl80211 channel width enumeration.
constexpr std::array<const char *, 13> kWidths = {"20MHz",     "20MHz HT",  "40MHz",     "80MHz",     "80MHz + 80MHz",
                                                  "160MHz",    "5MHz OFDM", "10MHz OFDM", "1MHz OFDM", "2MHz OFDM",
                                                  "4MHz OFDM", "8MHz OFDM", "16MHz OFDM"};
constexpr std::array<const char *, 4> kHardware = {"UNKNOWN", "KVR MODULE V1", "DRAGINO V1", "PX301 V1"};
constexpr std::array<const char *, 3> kKinds = {"ETHERNET", "WIFI", "CELLULAR"};

} // namespace

const char *security_name(int code) { return name_at(kSecurity, code, 0); }
int security_code(std::string_view name) { return code_of(kSecurity, name, 0); }
const char *mode_name(int code) { return name_at(kModes, code, 1); }
int mode_code(std::string_view name) { return code_of(kModes, name, 1); }
const char *zone_name(int code) { return name_at(kZones, code, 1); }
int zone_code(std::string_view name) { return code_of(kZones, name, 1); }
const char *cellular_auth_name(int code) { return name_at(kAuth, code, 1); }
int cellular_auth_code(std::string_view name) { return name.empty() ? kAuthNone : code_of(kAuth, name, 1); }
const char *ipv4_method_name(int code) { return name_at(kMethods, code, 1); }
int ipv4_method_code(std::string_view name) { return code_of(kMethods, name, 1); }
const char *link_speed_name(int code) { return name_at(kSpeeds, code, 1); }
const char *channel_width_name(int nl80211_width) { return name_at(kWidths, nl80211_width, 0); }
const char *hardware_kind_name(int kind) { return name_at(kHardware, kind, 0); }
const char *interface_kind_name(int kind) { return name_at(kKinds, kind, 1); }

} // namespace netman
