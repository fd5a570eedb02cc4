// Request bodies to records, the store file and its lock, and the system
// settings edits the appliers make.
#include "apply/uci_apply.h"
#include "store/names.h"
#include "store/settings.h"

#include <libtul/handles.hpp>
#include <libtul/uci_store.h>

#include <temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace netman;

namespace {

// The returned pointer owns the parsed tree and has to outlive the raw pointer taken from it with
// get(). Text that is not JSON gives a null pointer.
tul::JsonPtr parse(const std::string &text) { return tul::JsonPtr(json_tokener_parse(text.c_str())); }

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Each row is one body and whether it must be accepted. The refused name of 16 letters is one more
// than a Linux interface name can hold. MANUAL needs both an address and a subnet, and a metric
// given as a string is refused, not converted.
TEST(Requests, EthernetNamesAndAddressesAreChecked) {
    const struct { const char *body; bool ok; } cases[] = {
        {R"({"name":"wan"})", true},
        {R"({"name":"eth0_1","ipv4":{"cfg_method":"DHCP"}})", true},
        {R"({"name":"wan","ipv4":{"cfg_method":"MANUAL","addr":"10.0.0.2","subnet":"255.255.255.0",
             "gateway":"10.0.0.1","dns":["1.1.1.1","8.8.8.8"]}})", true},
        // Names that would reach other sections or options.
        {R"({"name":"wan.proto"})", false},
        {R"({"name":"wan=x"})", false},
        {R"({"name":"a b"})", false},
        {R"({"name":"@interface[0]"})", false},
        {R"({"name":"abcdefghijklmnop"})", false},
        {R"({"name":""})", false},
        {R"({})", false},
        {R"({"name":"wan","ipv4":{"cfg_method":"MANUAL","addr":"10.0.0.2"}})", false},
        {R"({"name":"wan","ipv4":{"cfg_method":"MANUAL","addr":"10.0.0.300","subnet":"255.0.0.0"}})", false},
        {R"({"name":"wan","ipv4":{"cfg_method":"STATIC"}})", false},
        {R"({"name":"wan","ipv4":{"cfg_method":"DHCP","metric":"5"}})", false},
        {R"({"name":"wan","ipv4":{"cfg_method":"MANUAL","addr":"1.2.3.4","subnet":"255.0.0.0","dns":["x"]}})", false},
        {R"({"name":"wan","ipv4":"DHCP"})", false},
    };
    for (const auto &c : cases) {
        EthernetSetting e;
        auto body = parse(c.body);
        EXPECT_EQ(ethernet_from_request(body.get(), e), c.ok) << c.body;
    }
    // Surplus name servers are dropped without refusing the body: five go in, the call succeeds
    // and four are kept.
    EthernetSetting e;
    auto many = parse(R"({"name":"wan","ipv4":{"cfg_method":"MANUAL","addr":"1.2.3.4","subnet":"255.0.0.0",
                        "dns":["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5"]}})");
    ASSERT_TRUE(ethernet_from_request(many.get(), e));
    EXPECT_EQ(e.ipv4->dns.size(), 4u);
}

TEST(Requests, WlanSecurityNamesAndKeptPassword) {
    const struct { const char *security; int code; } names[] = {
        {"NONE", kSecurityNone}, {"WEP", kSecurityWep}, {"WPA-PERSONAL", kSecurityWpaPersonal},
        {"WPA2-PERSONAL", kSecurityWpa2Personal}, {"WPA3-ENTERPRISE", kSecurityWpa3Enterprise}, {"wep", -1},
    };
    // A code of -1 marks a name that must be refused. Lower-case "wep" is such a row, so the match
    // is case-sensitive. The stored code is compared only for accepted rows, since a refused body
    // promises nothing about the record.
    for (const auto &n : names) {
        WlanSetting w;
        auto body = parse(std::string(R"({"enabled":true,"phy":"radio0","mode":"STA","zone":"WAN","ssid":"Site",)") +
                          R"("security":")" + n.security + R"(","password":"secret12"})");
        EXPECT_EQ(wlan_from_request(body.get(), nullptr, w), n.code >= 0) << n.security;
        if (n.code >= 0) {
            EXPECT_EQ(w.security, n.code) << n.security;
        }
    }
    // Only the password is filled in, because it is the one value the body below leaves out and
    // has to take from the stored element.
    WlanSetting stored;
    stored.password = "kept-secret";
    WlanSetting w;
    auto body = parse(R"({"enabled":true,"phy":"radio0","mode":"AP","zone":"LAN","ssid":"S","security":"WPA2-PERSONAL"})");
    ASSERT_TRUE(wlan_from_request(body.get(), &stored, w));
    EXPECT_EQ(w.password, "kept-secret");
    // Each body has one fault: an unknown mode, a dot in the radio name, no ssid, and an ssid of
    // 33 characters where Wi-Fi allows 32. Security is NONE in all four, so the absent password is
    // not what gets them refused.
    for (const char *bad : {R"({"enabled":true,"phy":"radio0","mode":"XX","zone":"LAN","ssid":"S","security":"NONE"})",
                            R"({"enabled":true,"phy":"radio.0","mode":"AP","zone":"LAN","ssid":"S","security":"NONE"})",
                            R"({"enabled":true,"phy":"radio0","mode":"AP","zone":"LAN","security":"NONE"})",
                            R"({"enabled":true,"phy":"radio0","mode":"AP","zone":"LAN","ssid":"123456789012345678901234567890123","security":"NONE"})"}) {
        auto b = parse(bad);
        EXPECT_FALSE(wlan_from_request(b.get(), nullptr, w)) << bad;
    }
}

TEST(Requests, CellularNeedsSecretsOnlyTheFirstTime) {
    const char *full = R"({"enabled":true,"modem":"cdc-wdm0","apn":"internet","auth":"chap","username":"u",
                           "password":"p","pincode":"1234","metric":10})";
    // Leaves out the password and the pincode and sends an empty auth, which is read as kAuthNone
    // and does not fall back to the stored CHAP.
    const char *without = R"({"enabled":true,"modem":"cdc-wdm0","apn":"internet","auth":"","username":"u","metric":10})";
    CellularSetting c;
    auto body = parse(full);
    ASSERT_TRUE(cellular_from_request(body.get(), nullptr, c));
    EXPECT_EQ(c.auth, kAuthChap);
    CellularSetting again;
    auto second = parse(without);
    // The same body is tried twice: refused with no stored element, then accepted with the record
    // read from the full body, which supplies both missing secrets.
    EXPECT_FALSE(cellular_from_request(second.get(), nullptr, again));
    ASSERT_TRUE(cellular_from_request(second.get(), &c, again));
    EXPECT_EQ(again.password, "p");
    EXPECT_EQ(again.pincode, "1234");
    EXPECT_EQ(again.auth, kAuthNone);
    // Complete apart from letters in the pincode, so the refusal can only come from the digit
    // check.
    auto bad_pin = parse(R"({"enabled":true,"modem":"m","apn":"a","auth":"pap","username":"u","password":"p",
                            "pincode":"12ab","metric":1})");
    EXPECT_FALSE(cellular_from_request(bad_pin.get(), nullptr, again));
    // A path in place of a modem name is refused, while the hyphen in "cdc-wdm0" above is allowed:
    // modem names follow a wider rule than interface names, but still exclude slashes.
    auto bad_modem = parse(R"({"enabled":true,"modem":"../sda","apn":"a","auth":"pap","username":"u","password":"p",
                              "pincode":"1","metric":1})");
    EXPECT_FALSE(cellular_from_request(bad_modem.get(), nullptr, again));
}

// Eight threads add 20 elements each under names that never repeat, such as "p3_7", so 160 must
// remain. If two changes started from the same settings, one would overwrite the other and the
// count would fall short.
TEST(Store, RoundTripOwnerOnlyAndConcurrentChanges) {
    test_support::TempDir dir("netman-store");
    const std::string path = dir.file("kvr-network-manager.db");
    {
        SettingsStore store;
        ASSERT_TRUE(store.load(path));
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&store, t] {
                for (int i = 0; i < 20; ++i) {
                    ASSERT_TRUE(store.change([&](Settings &s) {
                        EthernetSetting e;
                        e.name = "p" + std::to_string(t) + "_" + std::to_string(i);
                        s.ethernet.push_back(e);
                        return true;
                    }));
                }
            });
        for (auto &thread : threads)
            thread.join();
        EXPECT_EQ(store.snapshot().ethernet.size(), 160u) << "a change was lost";
        // The edit empties the list before it refuses, so this proves that the partial work is
        // discarded, not merely that false is passed back.
        EXPECT_FALSE(store.change([](Settings &s) {
            s.ethernet.clear();
            return false;
        }));
        EXPECT_EQ(store.snapshot().ethernet.size(), 160u) << "a refused change must leave the store";
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file holds passwords, so only its owner may read or write it. The mask strips the file
    // type bits from the mode before the comparison.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second store object has no memory of the changes, so its count shows what really reached
    // the disk.
    SettingsStore reloaded;
    ASSERT_TRUE(reloaded.load(path));
    EXPECT_EQ(reloaded.snapshot().ethernet.size(), 160u);
}

// Points the UCI library at a temporary directory, which is new for each test because the fixture
// is built anew. The variable has to be set before an edit is opened, and is removed afterwards so
// that later tests do not look in a deleted directory.
class Uci : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        setenv("ORVO_UCI_ROOT", dir_.str().c_str(), 1);
    }
    void TearDown() override { unsetenv("ORVO_UCI_ROOT"); }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before an edit opens the file.
    void put(const char *package, const std::string &text) { std::ofstream(dir_.file(package)) << text; }
    std::string get(const char *package) { return slurp(dir_.file(package)); }
    test_support::TempDir dir_{"netman-uci"};
};

TEST_F(Uci, EditsAreCommittedTogetherAndNamesNeverRetarget) {
    // Anonymous sections are counted from zero, so "@zone[1]" below is the wan zone, and the lan
    // zone must come out untouched.
    put("firewall", "config zone\n\toption name 'lan'\n\nconfig zone\n\toption name 'wan'\n\tlist network 'wan'\n"
                    "\tlist network 'wlanradio0STA'\n");
    UciEdit edit("firewall");
    ASSERT_TRUE(edit.loaded());
    EXPECT_TRUE(edit.delete_list("@zone[1]", "network", "wlanradio0STA"));
    EXPECT_TRUE(edit.add_list("@zone[1]", "network", "wwan0"));
    // Four refusals: a dot in a section, an equals sign in an option, a dot in a new section's
    // name, and a quote with a line break in a value. Accepted, they could address another option
    // or write an extra section into the file.
    EXPECT_FALSE(edit.set("wan.name", "x", "y"));
    EXPECT_FALSE(edit.set("@zone[1]", "name=x", "y"));
    EXPECT_FALSE(edit.add_section("interface", "a.b"));
    EXPECT_FALSE(edit.set("@zone[1]", "name", "wan'\nconfig evil"));
    EXPECT_EQ(get("firewall").find("wwan0"), std::string::npos) << "nothing is written before the commit";
    ASSERT_TRUE(edit.commit());
    // Compares the whole file, which shows that the refused edits left no trace and that the new
    // list entry stands after the one that was kept.
    EXPECT_EQ(get("firewall"), "config zone\n\toption name 'lan'\n\nconfig zone\n\toption name 'wan'\n"
                               "\tlist network 'wan'\n\tlist network 'wwan0'\n");
}

TEST_F(Uci, WepAndEnterpriseSecurityLines) {
    put("wireless", "config wifi-device 'radio0'\n\toption path 'platform/wmac'\n");
    put("network", "");
    put("firewall", "config zone\n\toption name 'wan'\n");
    Settings s;
    WlanSetting wep;
    wep.enabled = true;
    wep.phy = "radio0";
    wep.mode = kModeSta;
    wep.zone = kZoneLan;
    wep.ssid = "Old";
    wep.security = kSecurityWep;
    wep.password = "abcde";
    // Copied from the WEP record, so both share the radio, zone and ssid. The mode has to differ,
    // as the section name is built from radio and mode: "radio0" with STA gives "wlanradio0STA".
    WlanSetting ent = wep;
    ent.mode = kModeAp;
    ent.security = kSecurityWpa2Enterprise;
    ent.username = "user";
    ent.password = "pw";
    s.wlan = {wep, ent};
    ASSERT_TRUE(apply_wlan(s, {Radio{"radio0", "platform/wmac"}}));
    const std::string wireless = get("wireless");
    // Matched as one unbroken string, so the order of the options counts too: moving or adding a
    // line in the applier fails here even if the configuration means the same.
    EXPECT_NE(wireless.find("config wifi-iface 'wlanradio0STA'\n\toption ifname 'wlanradio0STA'\n"
                            "\toption device 'radio0'\n\toption mode 'sta'\n\toption network 'lan'\n"
                            "\toption ssid 'Old'\n\toption encryption 'wep'\n\toption key 'abcde'\n"
                            "\toption disabled '0'\n"),
              std::string::npos)
        << wireless;
    // Enterprise security writes a user name and password where WEP writes a key; the match leaves
    // no room for a key line between them.
    EXPECT_NE(wireless.find("\toption encryption 'wpa2'\n\toption username 'user'\n\toption password 'pw'\n"),
              std::string::npos)
        << wireless;
}

} // namespace
