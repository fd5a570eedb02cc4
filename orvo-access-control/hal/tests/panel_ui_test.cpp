// The front panel's decisions without a board or a clock: LED patterns,
// button holds step by step as the UI thread takes them, the commands each
// action runs and the status read from command output.
#include "hal/orvhw002/panel_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvhw002 {
namespace {

TEST(PanelLeds, EachBlinkModeOverOnePeriod) {
    // The length of a pattern is the period in ticks, so mode 2 repeats after 8 x 200 ms = 1.6 s.
    // From mode 4 on, a mode shows mode - 3 flashes of one tick, one dark tick apart, and then
    // nine dark ticks: mode 6 gives 10101 and nine zeros, 14 ticks or 2.8 s.
    const struct {
        int mode;
        const char *pattern; // one character per 200 ms tick
    } cases[] = {
        {2, "11110000"},
        {3, "10"},
        {4, "1000000000"},
        {5, "101000000000"}, // two short flashes every 2.4 s
        {6, "10101000000000"},
        {7, "1010101000000000"},
        {8, "101010101000000000"},
    };
    for (const auto &c : cases) {
        std::string seen;
        // The loop runs for led_period ticks, so a wrong period shows up as a string of the wrong
        // length even where the levels are right.
        for (int tick = 0; tick < led_period(c.mode); ++tick)
            seen += led_on_at(c.mode, tick) ? '1' : '0';
        EXPECT_EQ(seen, c.pattern) << "mode " << c.mode;
    }
    // Modes 0 and 1 are steady and have no period, so a tick can't be taken modulo the period for
    // them; their level comes from the LED setting's own on flag.
    EXPECT_EQ(led_period(0), 0);
    EXPECT_EQ(led_period(1), 0);
}

// The UI thread as it drives the step: 500 ms per step, a hold time that
// grows while pressed and starts again at each reported change, button A
// going active in set-up mode advancing the mode.
struct Panel {
    // Carried from step to step. The step function itself has to set the set-up flag and mode in
    // here, as press() reads both afterwards.
    PanelState state;
    PanelInputs in;
    // Counts how often the step asks for the WAN protocol; dhcp is the answer it gets.
    int dhcp_asked = 0;
    bool dhcp = true;
    std::vector<std::string> actions;
    PanelStep last;

    // Takes the levels of both buttons, not changes. A button whose level stays the same keeps its
    // hold time, so A can join while B's time runs on.
    void press(bool a, bool b) {
        if (a != in.a_pressed) {
            in.a_held_ms = 0;
            // Going down advances the mode, letting go does not. The change is made straight in
            // the state, outside the step, and the next step works with the new mode.
            if (a && state.setup)
                state.setup_mode = panel_next_setup_mode(state.setup_mode);
        }
        if (b != in.b_pressed)
            in.b_held_ms = 0;
        in.a_pressed = a;
        in.b_pressed = b;
    }
    void steps(int count) {
        for (int i = 0; i < count; ++i) {
            // The time is added before the step, so the first step after a press sees 500 ms and
            // the sixth sees 3000 ms.
            if (in.a_pressed)
                in.a_held_ms += kUiStepMs;
            if (in.b_pressed)
                in.b_held_ms += kUiStepMs;
            last = panel_ui_step(state, in, [this] {
                ++dhcp_asked;
                return dhcp;
            });
            // Entries are added per step, so an action that fired again while the button stays
            // down would appear twice in the list.
            switch (last.action) {
            case PanelAction::none:
                break;
            case PanelAction::reboot:
                actions.push_back("reboot");
                break;
            case PanelAction::enter_setup:
                actions.push_back("enter " + std::to_string(last.setup_mode));
                break;
            case PanelAction::save_setup:
                actions.push_back("save " + std::to_string(last.setup_mode));
                break;
            case PanelAction::factory_reset:
                actions.push_back("factory reset");
                break;
            }
        }
    }
    // Held for ms (a multiple of 500), then released for a step.
    void hold(bool a, bool b, int ms) {
        press(a, b);
        // The division drops a remainder: 2700 ms would run as 5 steps, that is 2500 ms.
        steps(ms / kUiStepMs);
        press(false, false);
        // The step with both buttons up lets the panel see the release, so that the next hold
        // counts as a new press.
        steps(1);
    }
};

TEST(PanelButtons, HoldsGiveTheirActionOncePerPress) {
    const struct {
        const char *what;
        // Set-up mode depends on these three. A modem gives mode 5 even with a station connected;
        // otherwise wifi 2 gives mode 3 or 4 and wifi 0 or 1 gives mode 1 or 2, the lower of each
        // pair for DHCP.
        int wifi, mobile;
        bool dhcp;
        // Run one after another on the same panel, so set-up mode entered by one hold is still on
        // for the next. Entering takes 3 s and saving 5 s of one press: a single 5 s hold does
        // both, while 3 s and then 4.5 s saves nothing.
        std::vector<std::tuple<bool, bool, int>> holds; // A, B, ms
        std::vector<std::string> actions;
    } cases[] = {
        {"A 3 s alone reboots", 0, 0, true, {{true, false, 3000}}, {"reboot"}},
        {"A held on past 3 s reboots once", 0, 0, true, {{true, false, 6000}}, {"reboot"}},
        {"A 2.5 s does nothing", 0, 0, true, {{true, false, 2500}}, {}},
        {"A with B held prevents the reboot", 0, 0, true, {{true, true, 3000}}, {}},
        {"B 3 s, station, DHCP: mode 3", 2, 0, true, {{false, true, 3000}}, {"enter 3"}},
        {"B 3 s, station, static: mode 4", 2, 0, false, {{false, true, 3000}}, {"enter 4"}},
        {"B 3 s, no Wi-Fi, DHCP: mode 1", 1, 0, true, {{false, true, 3000}}, {"enter 1"}},
        {"B 3 s, no Wi-Fi, static: mode 2", 0, 0, false, {{false, true, 3000}}, {"enter 2"}},
        {"B 3 s with a modem: mode 5", 2, 1, true, {{false, true, 3000}}, {"enter 5"}},
        {"B again for 5 s saves", 0, 0, false, {{false, true, 3000}, {false, true, 5000}}, {"enter 2", "save 2"}},
        {"one 5 s hold enters and saves", 0, 0, true, {{false, true, 5000}}, {"enter 1", "save 1"}},
        {"B 4.5 s in set-up mode keeps it", 0, 0, true, {{false, true, 3000}, {false, true, 4500}}, {"enter 1"}},
        {"A in set-up mode advances, B saves the mode reached",
         2,
         1,
         true,
         {{false, true, 3000}, {true, false, 500}, {true, false, 500}, {false, true, 5000}},
         {"enter 5", "save 2"}},
        {"A and B 10 s: the factory reset and nothing else", 0, 0, true, {{true, true, 10000}}, {"factory reset"}},
    };
    for (const auto &c : cases) {
        // A new panel for each case, so set-up mode can't carry over from the case before.
        Panel panel;
        panel.in.wifi = c.wifi;
        panel.in.mobile = c.mobile;
        panel.dhcp = c.dhcp;
        for (const auto &[a, b, ms] : c.holds)
            panel.hold(a, b, ms);
        // The whole list is compared, so an action too many fails the case just as a missing one
        // does. In the case with A in set-up mode, two short presses take mode 5 to mode 2: the
        // order goes round and does not stop at 5.
        EXPECT_EQ(panel.actions, c.actions) << c.what;
    }
}

TEST(PanelButtons, ResetNeedsAHeldTheWholeTime) {
    // B for 10 s while A joins after 2 s: A's hold is 8 s when B's reaches
    // 10 s, so there is no reset; B alone entered set-up mode at 3 s.
    Panel panel;
    panel.press(false, true);
    panel.steps(4);
    // B's level is unchanged here, so its time runs on from 2000 ms while A starts at 0. After 16
    // more steps B has 10000 ms and A 8000 ms.
    panel.press(true, true);
    panel.steps(16);
    // The empty list also shows that B passes its 3 s mark without entering set-up mode, because A
    // is down by then.
    EXPECT_EQ(panel.actions, (std::vector<std::string>{}));
    // A pressed during the B hold: set-up mode was never entered either.
    Panel alone;
    alone.press(false, true);
    // 20 steps are 10 s of B alone: set-up mode at 3 s, saving at 5 s and no factory reset at 10
    // s.
    alone.steps(20);
    EXPECT_EQ(alone.actions, (std::vector<std::string>{"enter 1", "save 1"}));
}

TEST(PanelButtons, TheWanProtocolIsAskedOnlyWhenNeeded) {
    Panel modem;
    modem.in.mobile = 2;
    modem.hold(false, true, 3000);
    // With a modem the mode is 5 whatever the WAN protocol is, so the question is not asked.
    EXPECT_EQ(modem.dhcp_asked, 0);
    Panel wired;
    // Five seconds without a button must not ask. The hold that follows then asks once in all, not
    // at each of its steps.
    wired.steps(10);
    wired.hold(false, true, 3000);
    EXPECT_EQ(wired.dhcp_asked, 1);
}

TEST(PanelLedsByState, WhatEachLedShows) {
    Panel panel;
    panel.in.remote_connected = true;
    panel.in.wan_link = true;
    panel.in.wifi = 1;
    panel.in.mobile = 2;
    panel.steps(1);
    const LedSetting *led = panel.last.leds;
    // The array counts from 0 and the LEDs from 1, so led[0] is LED 1.
    EXPECT_EQ(led[0].mode, 1);
    EXPECT_TRUE(led[0].on);
    EXPECT_EQ(led[1].mode, 1);
    EXPECT_TRUE(led[1].on);
    EXPECT_EQ(led[2].mode, 3); // radio on, no station
    EXPECT_EQ(led[3].mode, 1);
    EXPECT_TRUE(led[3].on);
    EXPECT_EQ(led[4].mode, 1);
    EXPECT_TRUE(panel.last.wan_led);

    // Set-up mode 3 (station, DHCP): LED 2 blinks in mode 6, Wi-Fi and
    // mobile LEDs off, LED 5 blinks.
    Panel setup;
    setup.in.wifi = 2;
    // hold() ends with a released step, so these are the LEDs after B was let go: the set-up
    // display stays on without a button.
    setup.hold(false, true, 3000);
    led = setup.last.leds;
    EXPECT_EQ(led[0].mode, 3);
    // Mode 6 is the pattern with three flashes, matching set-up mode 3.
    EXPECT_EQ(led[1].mode, 6);
    EXPECT_EQ(led[2].mode, 0);
    EXPECT_FALSE(led[2].on);
    EXPECT_EQ(led[3].mode, 0);
    EXPECT_EQ(led[4].mode, 3);
    EXPECT_FALSE(setup.last.wan_led);

    // The reboot switches LEDs 1 and 5 off in the same step.
    Panel reboot;
    reboot.in.remote_connected = true;
    reboot.press(true, false);
    // Steps are run directly because the released step at the end of hold() would replace the
    // result of the reboot step. Six steps reach the 3000 ms, and LED 1 goes off although the
    // remote connection is still up.
    reboot.steps(6);
    EXPECT_EQ(reboot.actions, (std::vector<std::string>{"reboot"}));
    EXPECT_EQ(reboot.last.leds[0].mode, 0);
    EXPECT_FALSE(reboot.last.leds[0].on);
    EXPECT_EQ(reboot.last.leds[4].mode, 0);
}

// Keeps the argument lists alone, so whole command sequences can be compared in order; the input
// fed to a command has to be checked separately.
std::vector<std::vector<std::string>> argvs(const std::vector<PanelCommand> &commands) {
    std::vector<std::vector<std::string>> out;
    for (const PanelCommand &command : commands)
        out.push_back(command.argv);
    return out;
}

TEST(PanelCommands, WhatEachActionRuns) {
    using Argvs = std::vector<std::vector<std::string>>;
    EXPECT_EQ(argvs(panel_setup_commands(1, "/etc/init.d")),
              (Argvs{{"uci", "set", "network.wan.proto=dhcp"}, {"uci", "commit"}, {"/etc/init.d/network", "reload"}}));
    // Another directory than in the first call, to show that the path of the network script is
    // built from the argument.
    EXPECT_EQ(argvs(panel_setup_commands(2, "/x/init.d")), (Argvs{{"uci", "set", "network.wan.proto=static"},
                                                                  {"uci", "set", "network.wan.ipaddr=192.168.60.1"},
                                                                  {"uci", "set", "network.wan.netmask=255.255.255.0"},
                                                                  {"uci", "commit"},
                                                                  {"/x/init.d/network", "reload"}}));
    for (int mode : {3, 4, 5})
        EXPECT_TRUE(panel_setup_commands(mode, "/etc/init.d").empty()) << mode;
    const std::vector<PanelCommand> reset = panel_factory_reset_commands();
    EXPECT_EQ(argvs(reset), (Argvs{{"umount", "/overlay"}, {"firstboot"}, {"reboot"}}));
    // firstboot asks for confirmation, so its input has to begin with the answers.
    EXPECT_EQ(reset[1].input.substr(0, 4), "y\ny\n");
}

TEST(PanelStatus, WifiFromTheCommandsOutput) {
    // The two radios have opposite states in both texts, so taking the first "up" found instead of
    // the one in radio1's block would give the wrong answer.
    const std::string radio_up = "radio0 {\n  up: false\n}\nradio1 {\n  \"up\": true,\n}\n";
    const std::string radio_down = "radio0 {\n  up: true\n}\nradio1 {\n  \"up\": false,\n}\n";
    // The loopback block has an address too; what counts is the one in wlan0's block.
    const std::string station = "lo  Link encap:Local\n  inet addr:127.0.0.1\nwlan0  Link encap:Ethernet  STA\n"
                                "  inet addr:10.1.2.3  Bcast:10.1.2.255\n";
    const std::string access_point = "wlan0  Link encap:Ethernet  AP\n  inet addr:10.1.2.3\n";
    // An IPv6 address alone is not enough for a connected station.
    const std::string no_address = "wlan0  Link encap:Ethernet  STA\n  inet6 addr: fe80::1/64\n";
    const struct {
        bool status_ran;
        std::string status;
        bool ifconfig_ran;
        std::string ifconfig;
        // 0 when the radio is down or its status could not be read, 2 for a station with an IPv4
        // address, and 1 for the other cases with the radio up, a failed ifconfig among them.
        int expected;
    } cases[] = {
        {false, radio_up, true, station, 0}, {true, radio_down, true, station, 0},
        {true, radio_up, true, station, 2},  {true, radio_up, true, access_point, 1},
        {true, radio_up, true, no_address, 1}, {true, radio_up, false, station, 1},
        {true, "", true, station, 0},
    };
    int n = 0;
    for (const auto &c : cases)
        EXPECT_EQ(panel_wifi_status(c.status_ran, c.status, c.ifconfig_ran, c.ifconfig), c.expected) << "case " << n++;
}

} // namespace
} // namespace orvhw002
