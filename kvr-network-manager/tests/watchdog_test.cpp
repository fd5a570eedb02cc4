// The cellular watchdog over a clock and a link of the test's own: five
// minutes without a connection restart the network once, and again only
// after five more.
#include "cellular/watchdog.h"
#include "system/platform.h"

#include <temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>

using namespace netman;

namespace {

TEST(Watchdog, RestartsAfterFiveMinutesDownAndOnlyForEnabledModems) {
    test_support::TempDir dir("netman-sysfs");
    // Imitates the sysfs tree, where the directory below device/net names the network interface of
    // the modem. The third modem is there to exceed the limit of two, and "other0" to be passed
    // over.
    std::filesystem::create_directories(dir.path() / "class/usbmisc/cdc-wdm0/device/net/wwan0");
    std::filesystem::create_directories(dir.path() / "class/usbmisc/cdc-wdm1/device/net/wwan1");
    std::filesystem::create_directories(dir.path() / "class/usbmisc/cdc-wdm2/device/net/wwan2");
    std::filesystem::create_directories(dir.path() / "class/usbmisc/other0");
    platform().sysfs = dir.str();
    EXPECT_EQ(cellular_modems(), (std::vector<std::string>{"cdc-wdm0", "cdc-wdm1"})) << "at most two modems";

    SettingsStore store;
    ASSERT_TRUE(store.load(dir.file("store.db")));
    ASSERT_TRUE(store.change([](Settings &s) {
        CellularSetting on;
        on.enabled = true;
        on.modem = "cdc-wdm0";
        CellularSetting off = on;
        off.enabled = false;
        off.modem = "cdc-wdm1";
        s.cellular = {on, off};
        return true;
    }));
    // The probe captures these variables by reference, so the test moves time and breaks the link
    // by assigning to them, without sleeping.
    int64_t now = 1000;
    bool carrier = true, answers = true;
    int restarts = 0;
    Watchdog::Probe probe;
    // The second modem never has a carrier; as it is disabled, that must not count as an outage.
    probe.carrier = [&](const std::string &ifname) { return ifname == "wwan0" && carrier; };
    probe.echo = [&](const std::string &) { return answers; };
    probe.now_ms = [&] { return now; };
    probe.restart = [&] { ++restarts; };
    Watchdog watchdog(store, cellular_modems(), probe);

    watchdog.tick();
    auto states = watchdog.states();
    EXPECT_EQ(states[0].state, kModemConnected);
    EXPECT_EQ(states[1].state, kModemDisabled);

    answers = false;
    watchdog.tick(); // down from now on
    EXPECT_EQ(watchdog.states()[0].state, kModemNoAnswer);
    // The outage began at 1000, so the clock now stands exactly at the limit. The comparison is
    // strict, and one more millisecond brings the restart.
    now += Watchdog::kTimeoutMs;
    watchdog.tick();
    EXPECT_EQ(restarts, 0) << "exactly five minutes is not yet too long";
    // The fault changes from no answer to no carrier, yet the wait goes on: both belong to one
    // outage.
    carrier = false;
    now += 1;
    watchdog.tick();
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(watchdog.states()[0].state, kModemNoCarrier);
    now += Watchdog::kTimeoutMs;
    watchdog.tick();
    EXPECT_EQ(restarts, 1) << "the wait starts again after a restart";
    now += 1;
    watchdog.tick();
    EXPECT_EQ(restarts, 2);
    carrier = answers = true;
    watchdog.tick();
    // Twice the limit passes between two connected ticks, so a leftover start time from the
    // earlier outage would show up as a third restart.
    now += 2 * Watchdog::kTimeoutMs;
    watchdog.tick();
    EXPECT_EQ(restarts, 2) << "a connected modem never restarts the network";
    // The platform object is shared by the whole process, so the default goes back before other
    // tests read it.
    platform().sysfs = "/sys";
}

} // namespace
