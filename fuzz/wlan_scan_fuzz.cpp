// The scan replies of the wireless interface: netlink datagrams read into
// interfaces, stations and access points, and information elements read
// for the SSID and the security (also as bare element lists).
#include "store/names.h"
#include "wlan/ie.h"
#include "wlan/netlink.h"
#include "wlan/scanner.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks how the rest is read.
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (mode & 1) {
        const std::size_t half = size / 2;
        const std::string ssid = netman::ie_ssid(data, size);
        if (ssid.size() > 32)
            std::abort();
        const int code = netman::ie_security(mode & 2, data, half, data + half, size - half);
        if (code < netman::kSecurityNone || code > netman::kSecurityWpa3Enterprise)
            std::abort();
        return 0;
    }
    std::vector<netman::NlMessage> messages;
    if (!netman::nl_messages(data, size, messages))
        return 0;
    for (const netman::NlMessage &m : messages) {
        if (auto point = netman::parse_bss(m)) {
            if (point->ssid.size() > 32 || point->quality < 0 || point->quality > 100)
                std::abort();
        }
        if (auto slot = netman::parse_interface(m)) {
            if (slot->ifname.size() > 15)
                std::abort();
        }
        double signal = 0;
        std::string mac;
        netman::parse_station(m, signal, mac);
    }
    return 0;
}
