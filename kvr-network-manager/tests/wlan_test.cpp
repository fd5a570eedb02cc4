// The scan side: the numbers shown for a signal and a frequency, the SSID
// as text, the security read from the elements, and the scanner's tables
// over recorded netlink replies. The replies are built here byte by byte,
// not with the daemon's own request builder.
#include "store/names.h"
#include "wlan/ie.h"
#include "wlan/netlink.h"
#include "wlan/scanner.h"

#include <temp_dir.hpp>

#include <gtest/gtest.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using namespace netman;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes element(uint8_t id, const Bytes &body) {
    Bytes out{id, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// version 1, group CCMP, one pairwise CCMP, one AKM of the suite.
Bytes suites(uint8_t oui0, uint8_t oui1, uint8_t oui2, uint8_t akm) {
    // Laid out in 18 bytes, counts little-endian: one pairwise suite puts the AKM count at 8 + 4 =
    // 12 and the AKM suite at 14 to 17, so first_akm() finds just enough room.
    return {1, 0, oui0, oui1, oui2, 4, 1, 0, oui0, oui1, oui2, 4, 1, 0, oui0, oui1, oui2, akm};
}
Bytes rsn(uint8_t akm) { return element(48, suites(0x00, 0x0F, 0xAC, akm)); }
Bytes wpa(uint8_t akm) { return element(221, cat({{0x00, 0x50, 0xF2, 1}, suites(0x00, 0x50, 0xF2, akm)})); }

int security(bool privacy, const Bytes &probe, const Bytes &beacon = {}) {
    return ie_security(privacy, probe.data(), probe.size(), beacon.data(), beacon.size());
}

TEST(WlanNumbers, QualityAndChannelTables) {
    // The ends are clamped, and between them the result is cut, not rounded: -89 gives 1 * 2.5 =
    // 2.5, shown as 2, and -51 gives 39 * 2.5 = 97.5, shown as 97.
    const struct { double dbm; int quality; } qualities[] = {{-70, 50}, {-90, 0}, {-95, 0}, {-50, 100}, {-40, 100},
                                                             {-89, 2}, {-51, 97}};
    for (const auto &c : qualities)
        EXPECT_EQ(signal_quality(c.dbm), c.quality) << c.dbm;
    // 2437 is 25 MHz above 2412, so 25 / 5 + 1 = 6. 2413 lies off the 5 MHz steps; 2407 and 2477
    // are on them but outside 2412 to 2472.
    const struct { uint32_t mhz; int channel; } channels[] = {{2412, 1}, {2437, 6}, {2472, 13}, {2484, 14},
                                                              {5180, 0}, {2413, 0}, {2407, 0}, {2477, 0}};
    for (const auto &c : channels)
        EXPECT_EQ(frequency_channel(c.mhz), c.channel) << c.mhz;
}

TEST(WlanSsid, EscapesWhatIsNotPlainText) {
    // The 0xff case passes its length, since a string literal alone would end at the NUL. In the
    // last case 31 characters leave room for one, so the four of "\x0a" come down to the
    // backslash.
    const struct { std::string raw; std::string shown; } cases[] = {
        {"a\nb", "a\\x0ab"},
        {" lead", "\\x20lead"},
        {"trail ", "trail\\x20"},
        {"in side", "in side"},
        {"back\\slash", "back\\x5cslash"},
        {std::string("\xff\x00", 2), "\\xff\\x00"},
        {std::string(32, 'x'), std::string(32, 'x')},
        // Cut at 32 characters of the text, escapes included.
        {std::string(31, 'y') + "\n", std::string(31, 'y') + "\\"},
    };
    for (const auto &c : cases) {
        const Bytes ies = element(0, text_bytes(c.raw));
        EXPECT_EQ(ie_ssid(ies.data(), ies.size()), c.shown) << c.raw;
    }
    const Bytes too_long = element(0, Bytes(33, 'z'));
    EXPECT_EQ(ie_ssid(too_long.data(), too_long.size()), "");
    // A truncated element is not read past the buffer.
    const Bytes cut = {0, 10, 'a', 'b'};
    EXPECT_EQ(ie_ssid(cut.data(), cut.size()), "");
}

TEST(WlanSecurity, FromPrivacyAndElements) {
    // Six bytes are below the 10 that first_akm() needs to get past the pairwise count, so the
    // code set from the privacy bit stays.
    const Bytes short_rsn = element(48, {1, 0, 0x00, 0x0F, 0xAC, 4});
    // Room for the pairwise count, not for the AKM suites it announces.
    const Bytes no_akm = element(48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4});
    // The order cases fix two rules: within one buffer RSN beats WPA wherever it stands, but a WPA
    // code from the probe keeps the beacon's RSN element from being read at all.
    const struct { const char *what; bool privacy; Bytes probe, beacon; int code; } cases[] = {
        {"open", false, {}, {}, kSecurityNone},
        {"privacy bit only", true, {}, {}, kSecurityWep},
        {"RSN PSK", true, rsn(2), {}, kSecurityWpa2Personal},
        {"RSN FT-PSK", true, rsn(4), {}, kSecurityWpa2Personal},
        {"RSN SAE", true, rsn(8), {}, kSecurityWpa3Personal},
        {"RSN 802.1X", true, rsn(1), {}, kSecurityWpa2Enterprise},
        {"WPA PSK", true, wpa(2), {}, kSecurityWpaPersonal},
        {"WPA 802.1X", true, wpa(1), {}, kSecurityWpaEnterprise},
        {"WPA then RSN", true, cat({wpa(2), rsn(2)}), {}, kSecurityWpa2Personal},
        {"RSN then WPA", true, cat({rsn(8), wpa(2)}), {}, kSecurityWpa3Personal},
        {"short RSN changes nothing", true, short_rsn, {}, kSecurityWep},
        {"RSN without room for its AKM", true, no_akm, {}, kSecurityWpa2Personal},
        {"beacon when the probe has none", true, {}, rsn(1), kSecurityWpa2Enterprise},
        {"probe outranks the beacon", true, wpa(2), rsn(8), kSecurityWpaPersonal},
        {"other vendor element", true, element(221, {0x00, 0x10, 0x18, 2, 0, 0}), {}, kSecurityWep},
    };
    for (const auto &c : cases)
        EXPECT_EQ(security(c.privacy, c.probe, c.beacon), c.code) << c.what;
}

// Netlink messages as the kernel sends them.
struct Msg {
    uint16_t type;
    uint8_t cmd;
    Bytes attrs;
};

Bytes attr(uint16_t type, const Bytes &payload) {
    // The length counts the 4-byte header but not the padding: a 2-byte payload gives length 6 in
    // 8 bytes.
    const uint16_t len = static_cast<uint16_t>(4 + payload.size());
    Bytes out{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(type),
              static_cast<uint8_t>(type >> 8)};
    out.insert(out.end(), payload.begin(), payload.end());
    // nl_attrs() steps by the length rounded up to 4, so without these zeros the next attribute
    // would be read from the wrong offset.
    while (out.size() % 4)
        out.push_back(0);
    return out;
}
Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

Bytes message(const Msg &m) {
    // 16 bytes of netlink header and 4 of generic header. Sequence and port stay 0 here; the
    // replay transport writes them into its copy for each request.
    const uint32_t len = static_cast<uint32_t>(16 + 4 + m.attrs.size());
    Bytes out = cat({u32(len), u16(m.type), u16(0), u32(0), u32(0), {m.cmd, 1, 0, 0}, m.attrs});
    return out;
}

// Has to differ from GENL_ID_CTRL, by which the replay transport knows the family lookup, and be
// at least NLMSG_MIN_TYPE, or nl_messages() would leave out command and attributes.
constexpr uint16_t kFamily = 0x1c;

// The signal is in hundredths of a dBm and signed, sent as its 32-bit pattern: -7000 stands for
// -70 dBm.
Bytes bss(const Bytes &mac, uint32_t freq, int32_t mbm, const std::string &ssid) {
    return message({kFamily, NL80211_CMD_NEW_SCAN_RESULTS,
                    attr(NL80211_ATTR_BSS | NLA_F_NESTED,
                         cat({attr(NL80211_BSS_BSSID, mac), attr(NL80211_BSS_FREQUENCY, u32(freq)),
                              attr(NL80211_BSS_SIGNAL_MBM, u32(static_cast<uint32_t>(mbm))),
                              attr(NL80211_BSS_CAPABILITY, u16(0x0011)),
                              attr(NL80211_BSS_INFORMATION_ELEMENTS, cat({element(0, text_bytes(ssid)), rsn(2)}))}))});
}

void write(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

template <typename Pred> bool eventually(Pred pred, int seconds = 15) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more try after the deadline, for a condition that came true during the last sleep.
    return pred();
}

TEST(WlanScanner, TablesFollowTheRepliesAndForgetWhatStopsAnswering) {
    test_support::TempDir dir("netman-replay");
    // The files stand in place before start(), because the transport reads them anew at each
    // request. No "trigger" file is written: the request for it gets a plain ack.
    write(dir.file("family"), message({GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                                       cat({attr(CTRL_ATTR_FAMILY_NAME, text_bytes(std::string("nl80211") + '\0')),
                                            attr(CTRL_ATTR_FAMILY_ID, u16(kFamily))})}));
    write(dir.file("interfaces"),
          message({kFamily, NL80211_CMD_NEW_INTERFACE,
                   cat({attr(NL80211_ATTR_IFINDEX, u32(7)), attr(NL80211_ATTR_WIPHY, u32(0)),
                        attr(NL80211_ATTR_IFNAME, text_bytes(std::string("wlanradio0STA") + '\0')),
                        attr(NL80211_ATTR_IFTYPE, u32(NL80211_IFTYPE_STATION)),
                        attr(NL80211_ATTR_WIPHY_FREQ, u32(2437)), attr(NL80211_ATTR_CHANNEL_WIDTH, u32(1)),
                        attr(NL80211_ATTR_WIPHY_TX_POWER_LEVEL, u32(2000))})}));
    // The signal is one signed byte: -60 is stored as 196 and has to be read back as -60 to give
    // the quality of 75 checked below.
    write(dir.file("stations"),
          message({kFamily, NL80211_CMD_NEW_STATION,
                   cat({attr(NL80211_ATTR_MAC, {0xaa, 0xbb, 0xcc, 0, 0, 1}),
                        attr(NL80211_ATTR_STA_INFO | NLA_F_NESTED, attr(NL80211_STA_INFO_SIGNAL, {uint8_t(-60)}))})}));
    // 34 access points: the table holds 32.
    Bytes scan;
    // Each message takes 92 bytes, so all 34 make 3128 and fit in the one datagram the replay
    // transport hands out.
    for (uint8_t i = 0; i < 34; ++i)
        scan = cat({scan, bss({2, 0, 0, 0, 0, i}, 2412, -7000, "net" + std::to_string(i))});
    write(dir.file("scan"), scan);

    Scanner scanner(nl_replay_transport(dir.str()), 1);
    scanner.start();
    ASSERT_TRUE(eventually([&] { return scanner.scans_completed() >= 1; }));
    auto points = scanner.access_points();
    ASSERT_EQ(points.size(), 32u);
    EXPECT_EQ(points[0].bssid, "02:00:00:00:00:00");
    EXPECT_EQ(points[0].ssid, "net0");
    EXPECT_EQ(points[0].security, kSecurityWpa2Personal);
    EXPECT_EQ(points[0].quality, 50);
    EXPECT_EQ(points[0].channel, 1);
    // The wait asks for the BSSID too, so that the checks below do not meet an interface whose
    // station data is still to come.
    ASSERT_TRUE(eventually([&] {
        auto i = scanner.interfaces();
        return i.size() == 1 && !i[0].bssid.empty();
    }));
    const WlanInterface wlan = scanner.interfaces()[0];
    EXPECT_EQ(wlan.ifname, "wlanradio0STA");
    EXPECT_EQ(wlan.mode, kModeSta);
    EXPECT_EQ(wlan.channel, 6);
    EXPECT_EQ(wlan.tx_power, 20.0);
    EXPECT_EQ(wlan.bssid, "AA:BB:CC:00:00:01");
    EXPECT_EQ(wlan.quality, 75);

    // The access point in the fifth slot goes quiet; a new one comes.
    Bytes next;
    // Seven of the first eight access points answer again; number 4 and those from 8 to 31 are
    // gone, which with the new one leaves 8 entries.
    for (uint8_t i = 0; i < 8; ++i)
        if (i != 4)
            next = cat({next, bss({2, 0, 0, 0, 0, i}, 2412, -5000, "net" + std::to_string(i))});
    next = cat({next, bss({2, 0, 0, 0, 1, 0}, 2484, -8000, "new")});
    write(dir.file("scan"), next);
    ASSERT_TRUE(eventually([&] { return scanner.scans_completed() >= 2; }, 30));
    points = scanner.access_points();
    ASSERT_EQ(points.size(), 8u);
    for (const AccessPoint &p : points)
        EXPECT_NE(p.bssid, "02:00:00:00:00:04");
    EXPECT_EQ(points[4].ssid, "new") << "a new access point takes the first free slot";
    EXPECT_EQ(points[4].channel, 14);
    scanner.stop();
}

TEST(WlanScanner, NoInterfaceNoScan) {
    test_support::TempDir dir("netman-replay");
    // With no "interfaces" file the dump ends at once and lists nothing. The "scan" file is there
    // so that a scan made anyway would show up in the table.
    write(dir.file("family"), message({GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, attr(CTRL_ATTR_FAMILY_ID, u16(kFamily))}));
    write(dir.file("scan"), bss({2, 0, 0, 0, 0, 9}, 2412, -7000, "never"));
    Scanner scanner(nl_replay_transport(dir.str()), 1);
    scanner.start();
    // That nothing happens cannot be polled for, so the test gives the scanner a fixed time in
    // which a scan could show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    scanner.stop();
    EXPECT_EQ(scanner.scans_completed(), 0u);
    EXPECT_TRUE(scanner.access_points().empty());
}

TEST(WlanNetlink, MessagesThatLieAboutTheirLengthAreRefused) {
    // 28 bytes: 20 of headers and 8 for the attribute. Parsed messages point into this buffer, so
    // it has to outlive their use.
    Bytes good = message({kFamily, NL80211_CMD_NEW_INTERFACE, attr(NL80211_ATTR_IFINDEX, u32(3))});
    std::vector<NlMessage> out;
    EXPECT_TRUE(nl_messages(good.data(), good.size(), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(parse_interface(out[0]).has_value());
    Bytes lying = good;
    // Low byte of the message length: the header now claims 200 bytes of the 28 there are.
    lying[0] = 200;
    out.clear();
    EXPECT_FALSE(nl_messages(lying.data(), lying.size(), out));
    // An attribute longer than its message ends the attributes.
    Bytes bad_attr = message({kFamily, NL80211_CMD_NEW_INTERFACE, {50, 0, 3, 0, 1, 2, 3, 4}});
    out.clear();
    // The message length itself is right, so the split succeeds; the attribute claims 50 bytes of
    // 8 and is dropped, and an interface with no attributes left is refused.
    ASSERT_TRUE(nl_messages(bad_attr.data(), bad_attr.size(), out));
    EXPECT_FALSE(parse_interface(out[0]).has_value());
}

} // namespace
