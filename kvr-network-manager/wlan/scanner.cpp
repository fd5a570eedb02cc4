#include "scanner.h"

#include "ie.h"
#include "store/names.h"

#include <libtul/log.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstdio>
#include <cstring>

namespace netman {
namespace {

constexpr const char *kTag = "WLAN";
constexpr std::size_t kInterfaceSlots = 16, kPointSlots = 32;
constexpr int kRescanPasses = 300;

std::string mac_text(const NlAttr &attr) {
    if (attr.len < 6)
        return "";
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", attr.data[0], attr.data[1], attr.data[2],
                  attr.data[3], attr.data[4], attr.data[5]);
    return text;
}

int mode_of(uint32_t iftype) {
    if (iftype == NL80211_IFTYPE_STATION)
        return kModeSta;
    if (iftype == NL80211_IFTYPE_AP)
        return kModeAp;
    return 0;
}

// Entries that are in the table keep their slot; new ones take the first
// slot that is empty or whose entry did not answer this time (so a full
// table makes room at once); entries that did not answer are emptied;
// what does not fit is dropped.
template <typename T, typename Same, typename Keep>
void refresh_slots(std::vector<std::optional<T>> &slots, std::vector<T> &found, Same same, Keep keep) {
    std::vector<bool> fresh(slots.size(), false);
    std::vector<T *> newcomers;
    for (T &entry : found) {
        bool placed = false;
        for (std::size_t i = 0; i < slots.size() && !placed; ++i) {
            if (slots[i] && !fresh[i] && same(*slots[i], entry)) {
                keep(*slots[i], entry);
                slots[i] = std::move(entry);
                fresh[i] = placed = true;
            }
        }
        if (!placed)
            newcomers.push_back(&entry);
    }
    std::size_t next = 0;
    for (T *entry : newcomers) {
        while (next < slots.size() && fresh[next])
            ++next;
        if (next == slots.size())
            break;
        slots[next] = std::move(*entry);
        fresh[next] = true;
    }
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (!fresh[i])
            slots[i].reset();
}

} // namespace

std::optional<WlanInterface> parse_interface(const NlMessage &message) {
    if (message.cmd != NL80211_CMD_NEW_INTERFACE)
        return std::nullopt;
    const auto attrs = nl_attrs(message.attrs, message.attrs_len);
    const auto index = attrs.find(NL80211_ATTR_IFINDEX);
    if (index == attrs.end() || index->second.len < 4)
        return std::nullopt;
    WlanInterface slot;
    slot.ifindex = index->second.u32();
    if (auto it = attrs.find(NL80211_ATTR_WIPHY); it != attrs.end())
        slot.wiphy = it->second.u32();
    if (auto it = attrs.find(NL80211_ATTR_IFNAME); it != attrs.end() && it->second.len > 0)
        slot.ifname.assign(reinterpret_cast<const char *>(it->second.data), strnlen(reinterpret_cast<const char *>(it->second.data), std::min<std::size_t>(it->second.len, 15)));
    if (auto it = attrs.find(NL80211_ATTR_IFTYPE); it != attrs.end())
        slot.mode = mode_of(it->second.u32());
    if (auto it = attrs.find(NL80211_ATTR_WIPHY_FREQ); it != attrs.end())
        slot.channel = frequency_channel(it->second.u32());
    if (auto it = attrs.find(NL80211_ATTR_CHANNEL_WIDTH); it != attrs.end())
        slot.channel_width = static_cast<int>(it->second.u32());
    if (auto it = attrs.find(NL80211_ATTR_WIPHY_TX_POWER_LEVEL); it != attrs.end())
        slot.tx_power = static_cast<int32_t>(it->second.u32()) / 100.0;
    if (auto it = attrs.find(NL80211_ATTR_SSID); it != attrs.end() && it->second.len <= 32)
        slot.ssid = ssid_text(it->second.data, it->second.len);
    return slot;
}

bool parse_station(const NlMessage &message, double &signal, std::string &mac) {
    const auto attrs = nl_attrs(message.attrs, message.attrs_len);
    const auto info = attrs.find(NL80211_ATTR_STA_INFO);
    if (info == attrs.end())
        return false;
    const auto inner = nl_attrs(info->second.data, info->second.len);
    const auto sig = inner.find(NL80211_STA_INFO_SIGNAL);
    if (sig == inner.end() || sig->second.len < 1)
        return false;
    signal = static_cast<int8_t>(sig->second.u8());
    if (auto it = attrs.find(NL80211_ATTR_MAC); it != attrs.end())
        mac = mac_text(it->second);
    return true;
}

std::optional<AccessPoint> parse_bss(const NlMessage &message) {
    const auto attrs = nl_attrs(message.attrs, message.attrs_len);
    const auto bss = attrs.find(NL80211_ATTR_BSS);
    if (bss == attrs.end())
        return std::nullopt;
    const auto inner = nl_attrs(bss->second.data, bss->second.len);
    const auto bssid = inner.find(NL80211_BSS_BSSID);
    if (bssid == inner.end() || bssid->second.len < 6)
        return std::nullopt;
    AccessPoint point;
    point.bssid = mac_text(bssid->second);
    if (auto it = inner.find(NL80211_BSS_FREQUENCY); it != inner.end())
        point.channel = frequency_channel(it->second.u32());
    if (auto it = inner.find(NL80211_BSS_SIGNAL_MBM); it != inner.end())
        point.signal = static_cast<int32_t>(it->second.u32()) / 100.0;
    point.quality = signal_quality(point.signal);
    const uint8_t *probe = nullptr, *beacon = nullptr;
    std::size_t probe_len = 0, beacon_len = 0;
    if (auto it = inner.find(NL80211_BSS_INFORMATION_ELEMENTS); it != inner.end()) {
        probe = it->second.data;
        probe_len = it->second.len;
    }
    if (auto it = inner.find(NL80211_BSS_BEACON_IES); it != inner.end()) {
        beacon = it->second.data;
        beacon_len = it->second.len;
    }
    point.ssid = ie_ssid(probe, probe_len);
    if (point.ssid.empty())
        point.ssid = ie_ssid(beacon, beacon_len);
    bool privacy = false;
    if (auto it = inner.find(NL80211_BSS_CAPABILITY); it != inner.end())
        privacy = (it->second.u16() & 0x0010) != 0;
    point.security = ie_security(privacy, probe, probe_len, beacon, beacon_len);
    return point;
}

Scanner::Scanner(std::unique_ptr<NlTransport> transport, int64_t second_ms)
    : transport_(std::move(transport)), second_ms_(second_ms > 0 ? second_ms : 1000), interfaces_(kInterfaceSlots),
      points_(kPointSlots) {}

Scanner::~Scanner() { stop(); }

void Scanner::start() {
    {
        std::lock_guard lock(wait_mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void Scanner::stop() {
    {
        std::lock_guard lock(wait_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::vector<WlanInterface> Scanner::interfaces() const {
    std::lock_guard lock(mutex_);
    std::vector<WlanInterface> out;
    for (const auto &slot : interfaces_)
        if (slot)
            out.push_back(*slot);
    return out;
}

std::vector<AccessPoint> Scanner::access_points() const {
    std::lock_guard lock(mutex_);
    std::vector<AccessPoint> out;
    for (const auto &slot : points_)
        if (slot)
            out.push_back(*slot);
    return out;
}

// False when asked to stop.
bool Scanner::wait(int64_t seconds) {
    std::unique_lock lock(wait_mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(seconds * second_ms_), [this] { return stopping_; });
}

bool Scanner::set_up() {
    if (!transport_->open())
        return false;
    NlRequest request(GENL_ID_CTRL, NLM_F_ACK, CTRL_CMD_GETFAMILY);
    request.put_string(CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
    const uint32_t seq = next_seq();
    family_ = 0;
    const bool ok = nl_exchange(*transport_, request.finish(seq, transport_->port()), seq, [&](const NlMessage &m) {
        const auto attrs = nl_attrs(m.attrs, m.attrs_len);
        if (auto it = attrs.find(CTRL_ATTR_FAMILY_ID); it != attrs.end())
            family_ = it->second.u16();
    });
    if (!ok || family_ == 0) {
        // A board without wireless says so once, not every 5 s.
        if (!family_missing_logged_)
            tul_log_warning(kTag, "Could not find the nl80211 family, trying again every 5 s\n");
        family_missing_logged_ = true;
        transport_->close();
        return false;
    }
    return true;
}

bool Scanner::dump_interfaces() {
    NlRequest request(family_, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE);
    const uint32_t seq = next_seq();
    std::vector<WlanInterface> found;
    if (!nl_exchange(*transport_, request.finish(seq, transport_->port()), seq, [&](const NlMessage &m) {
            if (auto slot = parse_interface(m))
                found.push_back(std::move(*slot));
        }))
        return false;
    std::lock_guard lock(mutex_);
    refresh_slots(
        interfaces_, found, [](const WlanInterface &a, const WlanInterface &b) { return a.ifindex == b.ifindex; },
        // The station readings stay until the next station dump.
        [](const WlanInterface &old, WlanInterface &update) {
            update.signal = old.signal;
            update.quality = old.quality;
            update.bssid = old.bssid;
        });
    return true;
}

void Scanner::dump_stations() {
    for (const WlanInterface &slot : interfaces()) {
        NlRequest request(family_, NLM_F_DUMP, NL80211_CMD_GET_STATION);
        request.put_u32(NL80211_ATTR_IFINDEX, slot.ifindex);
        const uint32_t seq = next_seq();
        double signal = 0;
        std::string mac;
        bool seen = false;
        if (!nl_exchange(*transport_, request.finish(seq, transport_->port()), seq,
                         [&](const NlMessage &m) { seen = parse_station(m, signal, mac) || seen; }) ||
            !seen)
            continue;
        std::lock_guard lock(mutex_);
        for (auto &s : interfaces_) {
            if (s && s->ifindex == slot.ifindex) {
                s->signal = signal;
                s->quality = signal_quality(signal);
                s->bssid = mac;
            }
        }
    }
}

bool Scanner::scan() {
    const auto in_use = interfaces();
    if (in_use.empty())
        return true;
    const uint32_t ifindex = in_use.front().ifindex;
    NlRequest trigger(family_, NLM_F_ACK, NL80211_CMD_TRIGGER_SCAN);
    trigger.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    trigger.put_nested_empty(NL80211_ATTR_SCAN_SSIDS);
    uint32_t seq = next_seq();
    if (!nl_exchange(*transport_, trigger.finish(seq, transport_->port()), seq, [](const NlMessage &) {}))
        return false;
    if (!wait(5))
        return true;
    NlRequest dump(family_, NLM_F_DUMP, NL80211_CMD_GET_SCAN);
    dump.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    seq = next_seq();
    std::vector<AccessPoint> found;
    if (!nl_exchange(*transport_, dump.finish(seq, transport_->port()), seq, [&](const NlMessage &m) {
            if (auto point = parse_bss(m))
                found.push_back(std::move(*point));
        }))
        return false;
    int in_range = 0;
    {
        std::lock_guard lock(mutex_);
        refresh_slots(points_, found, [](const AccessPoint &a, const AccessPoint &b) { return a.bssid == b.bssid; },
                      [](const AccessPoint &, AccessPoint &) {});
        for (const auto &slot : points_)
            in_range += slot ? 1 : 0;
    }
    tul_log_info(kTag, "Completed network scan, found %d access points in range\n", in_range);
    ++scans_;
    return true;
}

void Scanner::run() {
    for (;;) {
        while (!set_up())
            if (!wait(5))
                return;
        int counter = kRescanPasses;
        bool healthy = true;
        while (healthy) {
            if (!dump_interfaces())
                break;
            if (!wait(1))
                return;
            ++counter;
            dump_stations();
            if (!wait(1))
                return;
            ++counter;
            if (!interfaces().empty() && counter >= kRescanPasses) {
                if (!scan()) {
                    healthy = false;
                    break;
                }
                counter = 0;
            }
            if (!wait(10))
                return;
            ++counter;
        }
        transport_->close();
        std::lock_guard lock(wait_mutex_);
        if (stopping_)
            return;
    }
}

} // namespace netman
