#pragma once

// The front panel's decisions as pure functions: which LED shows what, and
// what a button hold asks for. The threads in front_panel.cpp feed them
// the board's state and carry out what they return, so every sequence of
// presses can be checked without a board or a clock.
#include <string>
#include <vector>

namespace orvhw002 {

inline constexpr int kPanelLeds = 5;   // LEDs with a blink record; LED 6 is switched directly
inline constexpr int kLedTickMs = 200; // LED control thread
inline constexpr int kUiStepMs = 500;  // local UI thread, also the hold-time step

// Blink modes 2-8: whether the LED is on at tick c of its period; modes 0
// and 1 are switched directly by the UI and never blink.
int led_period(int mode);
bool led_on_at(int mode, int tick);

enum class PanelAction {
    none,
    reboot,        // A held 3 s alone
    enter_setup,   // B held 3 s alone, setup mode off
    save_setup,    // B held 5 s alone, setup mode on
    factory_reset, // A and B held 10 s
};

struct PanelState {
    bool setup = false;
    int setup_mode = 1; // 1-5
};

struct PanelInputs {
    bool wan_link = false;         // carrier of the WAN interface
    bool remote_connected = false; // the remote-access tunnel is up
    int wifi = 0;                  // 0 off, 1 radio on, 2 connected as a station
    int mobile = 0;                // 0 no modem, 1 modem, 2 modem with carrier
    bool a_pressed = false;
    int a_held_ms = 0; // after this step's 500 ms were added, when pressed
    bool b_pressed = false;
    int b_held_ms = 0;
    bool wan_dhcp = false; // asked only when setup mode is entered
};

struct LedSetting {
    int mode = 0;
    bool on = false; // for modes 0 and 1
};

struct PanelStep {
    LedSetting leds[kPanelLeds];
    bool wan_led = false; // LED 6
    PanelAction action = PanelAction::none;
    int setup_mode = 0; // the mode entered or saved
};

// One step of the local UI. wan_dhcp is a callback because finding it out
// runs a command, needed only on entering setup mode.
template <typename WanIsDhcp> PanelStep panel_ui_step(PanelState &state, PanelInputs in, WanIsDhcp wan_is_dhcp);

// The set-up mode reached by advancing one press (5 wraps to 1).
int panel_next_setup_mode(int mode);

// Commands an action runs, in order (argument vectors; no shell). An
// action with none (setup modes 3-5, reboot handled alone) gives none.
struct PanelCommand {
    std::vector<std::string> argv;
    std::string input; // standard input
};
std::vector<PanelCommand> panel_setup_commands(int setup_mode, const std::string &init_d_dir);
std::vector<PanelCommand> panel_factory_reset_commands();

// Status sources read from command output the way the board's shell
// pipelines read it ("grep -A 1 X | grep Y"): lines holding `first` and the
// line after each, then whether any of those holds `second`.
bool panel_lines_after_match(const std::string &text, const std::string &first, const std::string &second);
// `wifi status`: radio1 up (1); with `ifconfig` showing a wlan station
// address: connected (2).
int panel_wifi_status(bool status_ran, const std::string &wifi_status, bool ifconfig_ran, const std::string &ifconfig);

// ---- implementation of the template ----

template <typename WanIsDhcp> PanelStep panel_ui_step(PanelState &state, PanelInputs in, WanIsDhcp wan_is_dhcp) {
    PanelStep out;
    LedSetting *led = out.leds;
    led[0] = in.remote_connected ? LedSetting{1, true} : LedSetting{3, false};
    if (state.setup)
        led[1] = {3 + state.setup_mode, false};
    else
        led[1] = in.wan_link ? LedSetting{1, true} : LedSetting{3, false};
    auto status_led = [](int status) {
        if (status == 2)
            return LedSetting{1, true};
        if (status == 1)
            return LedSetting{3, false};
        return LedSetting{0, false};
    };
    led[2] = state.setup ? LedSetting{0, false} : status_led(in.wifi);
    led[3] = state.setup ? LedSetting{0, false} : status_led(in.mobile);
    led[4] = state.setup ? LedSetting{3, false} : LedSetting{1, true};
    out.wan_led = in.wan_link;

    if (in.a_pressed && in.a_held_ms == 3000 && !in.b_pressed) {
        led[0] = {0, false};
        led[4] = {0, false};
        out.action = PanelAction::reboot;
        return out;
    }
    if (!in.b_pressed)
        return out;
    if (in.b_held_ms == 3000 && !state.setup && !in.a_pressed) {
        int mode;
        if (in.mobile != 0)
            mode = 5;
        else if (in.wifi == 2)
            mode = wan_is_dhcp() ? 3 : 4;
        else
            mode = wan_is_dhcp() ? 1 : 2;
        state.setup = true;
        state.setup_mode = mode;
        out.action = PanelAction::enter_setup;
        out.setup_mode = mode;
    } else if (in.b_held_ms == 5000 && state.setup && !in.a_pressed) {
        out.action = PanelAction::save_setup;
        out.setup_mode = state.setup_mode;
        state.setup = false;
    } else if (in.b_held_ms == 10000 && in.a_pressed && in.a_held_ms >= 10000) {
        led[0] = {0, false};
        led[4] = {0, false};
        out.action = PanelAction::factory_reset;
    }
    return out;
}

} // namespace orvhw002
