#pragma once

// The front panel: the LED control thread blinks LEDs 1-5 by mode, the
// local UI thread shows remote access, WAN, Wi-Fi and the mobile modem and
// turns long button presses into a reboot, the network set-up mode or a
// factory reset. Every command goes through the command runner and every
// path is taken under the board root.
#include "panel_ui.h"

#include <json-c/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvhw002 {

struct PanelSettings {
    std::string init_d_dir = "/etc/init.d";
    int network_manager_port = 80;
    std::string setup_ap_password; // the device serial number unless set
    int64_t http_timeout_ms = 30000;
};

// From the daemon's settings ("network_manager_port", "setup_ap_password")
// and ORVO_INIT_D_DIR.
PanelSettings panel_settings_from_config();

class FrontPanel {
  public:
    using LedSink = std::function<void(int led, bool on)>;

    FrontPanel() = default;
    ~FrontPanel() { stop(); }
    FrontPanel(const FrontPanel &) = delete;
    FrontPanel &operator=(const FrontPanel &) = delete;

    // LED commands go to the sink (the first coprocessor's link).
    bool start(LedSink sink, PanelSettings settings);
    void stop();

    // Button A (0) or B (1), from the first coprocessor's receiver; a
    // reported change resets the held time, and button A going active in
    // set-up mode advances the mode.
    void button(int which, bool pressed, bool reset_held);
    // The remote-access tunnel is up: the connector's state file says 5 and
    // an ssh process runs.
    bool nimbra_is_connected() const;
    // LEDs, set-up mode and the last button action, for the console.
    void state_json(json_object *out) const;

  private:
    void led_loop();
    void ui_loop();
    void ui_once();
    void carry_out(const PanelStep &step);
    void set_led(int led, const LedSetting &setting);
    void switch_led(int led, bool on);
    int wifi_status();
    int mobile_status();
    bool wan_is_dhcp();
    void open_setup_access_point();
    void note_action(const char *what);
    // False when the panel is stopping (the wait was cut short).
    bool pause(int64_t ms);

    struct LedRecord {
        std::atomic<int> mode{0};
        std::atomic<int> tick{0};
        std::atomic<int> shown{-1}; // last state sent, -1 none yet
    };
    struct Button {
        std::atomic<bool> pressed{false};
        std::atomic<int> held_ms{0};
    };
    struct CachedStatus {
        int value = 0;
        int64_t when_ms = -1;
    };

    LedSink sink_;
    PanelSettings settings_;
    LedRecord leds_[kPanelLeds];
    std::atomic<int> wan_led_{-1};
    Button buttons_[2];

    mutable std::mutex state_lock_; // the UI state, the last action
    PanelState state_;
    std::string last_action_;
    int64_t last_action_ms_ = 0;

    CachedStatus wifi_, mobile_; // UI thread only

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread led_thread_;
    std::thread ui_thread_;
};

} // namespace orvhw002
