/*
 * Two threads drive the panel: one steps the blink patterns, the other gathers link, modem and
 * button state, asks panel_ui_step what to show and do, and carries the answer out. Button reports
 * arrive on a third thread and meet the UI thread in atomics and in the set-up state under
 * state_lock_. LED modes pass from the UI thread to the blink thread through the atomic LED
 * records. Button actions run on the UI thread itself, so a slow command delays the next panel
 * step but not the blinking. The sink and settings are set before the threads start and are read
 * without a lock.
 */
#include "front_panel.h"

#include "board_paths.h"

#include <libtul/config.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/system.h>

#include <curl/curl.h>
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace orvhw002 {

namespace {

constexpr const char *kTag = "HAL_ORVHW002";
constexpr int64_t kCommandTimeoutMs = 30000;
constexpr int64_t kStatusCommandTimeoutMs = 5000;
constexpr int64_t kStatusReuseMs = 5000;
constexpr size_t kStatusOutputLimit = 64 * 1024;
constexpr int64_t kRebootPauseMs = 5000;

// A file that is missing, empty or unreadable counts as no match. Later bytes, such as the newline
// after a carrier's 1, are ignored.
bool first_byte_is(const std::string &path, char expected) {
    std::ifstream in(path, std::ios::binary);
    char byte = 0;
    return in.get(byte) && byte == expected;
}

// The entries of a directory whose names begin with prefix, in name order
// (the kernel's order is not stable).
std::vector<std::string> entries(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    DIR *handle = ::opendir(dir.c_str());
    if (handle == nullptr)
        return names;
    while (const dirent *entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // An empty prefix matches every name; mobile_status uses that to list a modem's network
        // interfaces.
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    ::closedir(handle);
    std::sort(names.begin(), names.end());
    return names;
}

std::string argv_text(const std::vector<std::string> &argv) {
    std::string text;
    for (const std::string &arg : argv)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

// The argument pointers borrow the strings of command, which outlives the call. A failure is
// logged here and the callers ignore the result, so later commands of a sequence still run.
bool run(const PanelCommand &command) {
    std::vector<const char *> argv;
    for (const std::string &arg : command.argv)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    int status = -1;
    if (tul_system_run(argv.data(), command.input.data(), command.input.size(), kCommandTimeoutMs, &status))
        return true;
    tul_log_warning(kTag, "Command '%s' failed (%d)\n", argv_text(command.argv).c_str(), status);
    return false;
}

bool run_output(std::initializer_list<const char *> args, std::string &output, int *status = nullptr) {
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    // The buffer is sized first because the runner writes straight into it; afterwards it is cut
    // to the length reported, which stays 0 if the runner sets none.
    output.assign(kStatusOutputLimit, '\0');
    size_t length = 0;
    const bool ok = tul_system_run_output(argv.data(), kStatusCommandTimeoutMs, output.data(), output.size(),
                                          &length, status);
    output.resize(length);
    return ok;
}

// Claiming the full size tells libcurl that the body was consumed; a smaller count would abort the
// transfer, and without a callback the body would go to standard output.
size_t discard_body(char *, size_t size, size_t count, void *) { return size * count; }

std::once_flag curl_ready;

} // namespace

// An empty ORVO_INIT_D_DIR counts as unset. A port outside 1 to 65535, say 70000, is logged and
// leaves the default 80 in place.
PanelSettings panel_settings_from_config() {
    PanelSettings settings;
    if (const char *dir = std::getenv("ORVO_INIT_D_DIR"); dir != nullptr && *dir != '\0')
        settings.init_d_dir = dir;
    if (tul_config_has_key("network_manager_port")) {
        const int64_t port = tul_config_get_int("network_manager_port");
        if (port >= 1 && port <= 65535)
            settings.network_manager_port = static_cast<int>(port);
        else
            tul_log_warning(kTag, "Ignoring 'network_manager_port' %lld (1 to 65535), using 80\n",
                            static_cast<long long>(port));
    }
    if (tul_config_has_key("setup_ap_password"))
        settings.setup_ap_password = tul_config_get_string("setup_ap_password");
    return settings;
}

// Call it only while no panel threads run, because assigning to a joinable std::thread ends the
// process. If one thread cannot start, the result is false but the other keeps running until
// stop().
bool FrontPanel::start(LedSink sink, PanelSettings settings) {
    sink_ = std::move(sink);
    settings_ = std::move(settings);
    {
        std::lock_guard guard(lock_);
        stopping_ = false;
    }
    bool ok = true;
    try {
        led_thread_ = std::thread(&FrontPanel::led_loop, this);
    } catch (const std::exception &) {
        tul_log_error(kTag, "Could not start LED control thread\n");
        ok = false;
    }
    try {
        ui_thread_ = std::thread(&FrontPanel::ui_loop, this);
    } catch (const std::exception &) {
        tul_log_error(kTag, "Could not start local UI thread\n");
        ok = false;
    }
    return ok;
}

void FrontPanel::stop() {
    {
        // Setting the flag under lock_ keeps a thread from missing the wake-up between testing the
        // flag and going to sleep.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joining waits for a command or HTTP request in progress. The joinable tests make a second
    // stop() harmless, but neither panel thread may call it, since it would join itself.
    if (led_thread_.joinable())
        led_thread_.join();
    if (ui_thread_.joinable())
        ui_thread_.join();
}

bool FrontPanel::pause(int64_t ms) {
    std::unique_lock guard(lock_);
    // wait_for returns the flag's final value, so a full wait gives true and a stop gives false,
    // at once if the flag was already set.
    return !wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void FrontPanel::button(int which, bool pressed, bool reset_held) {
    if (which < 0 || which > 1)
        return;
    buttons_[which].pressed.store(pressed);
    if (!reset_held)
        return;
    // The held time restarts on release as well as on press, but only when the caller asks for it;
    // otherwise just the pressed state is updated.
    buttons_[which].held_ms.store(0);
    if (which != 0 || !pressed)
        return;
    int mode = 0;
    {
        std::lock_guard guard(state_lock_);
        if (!state_.setup)
            return;
        state_.setup_mode = panel_next_setup_mode(state_.setup_mode);
        mode = state_.setup_mode;
    }
    // LED 2 shows the new set-up mode without waiting for a UI step: mode 2 selects LED mode 5.
    // Clearing the tick starts the pattern from its beginning.
    leds_[1].mode.store(3 + mode);
    leds_[1].tick.store(0);
    tul_log_info(kTag, "Changed LED mode (%d)\n", mode);
}

void FrontPanel::switch_led(int led, bool on) {
    // Calling an empty std::function would throw.
    if (sink_)
        sink_(led, on);
}

// led counts from 1, the array from 0. Modes 0 and 1 are steady and are sent only when the level
// differs from the last one shown; the initial -1 differs from both, so the first steady level
// goes out.
void FrontPanel::set_led(int led, const LedSetting &setting) {
    LedRecord &record = leds_[led - 1];
    record.mode.store(setting.mode);
    if (setting.mode > 1)
        return; // the LED control thread blinks it
    const int shown = setting.on ? 1 : 0;
    if (record.shown.exchange(shown) != shown)
        switch_led(led, setting.on);
}

void FrontPanel::led_loop() {
    while (pause(kLedTickMs)) {
        for (int n = 0; n < kPanelLeds; ++n) {
            LedRecord &record = leds_[n];
            const int mode = record.mode.load();
            const int period = led_period(mode);
            // A period of 0 marks a mode that does not blink; set_led has already sent its level.
            if (period == 0)
                continue;
            // The stored tick may come from a mode with a longer period, so it is wrapped first:
            // tick 12 under a new period of 5 becomes 2.
            const int tick = record.tick.load() % period;
            const bool on = led_on_at(mode, tick);
            record.shown.store(on ? 1 : 0);
            switch_led(n + 1, on);
            record.tick.store((tick + 1) % period);
        }
    }
}

void FrontPanel::ui_loop() {
    while (pause(kUiStepMs))
        ui_once();
}

void FrontPanel::ui_once() {
    PanelInputs in;
    in.wan_link = first_byte_is(board_path("/sys/class/net/wan/carrier"), '1');
    in.remote_connected = nimbra_is_connected();
    in.wifi = wifi_status();
    in.mobile = mobile_status();
    in.a_pressed = buttons_[0].pressed.load();
    // fetch_add returns the old value, so the step is added again to get the new one. The time
    // counts UI steps, not the clock, and after a release it stays readable until button() clears
    // it.
    in.a_held_ms = in.a_pressed ? buttons_[0].held_ms.fetch_add(kUiStepMs) + kUiStepMs : buttons_[0].held_ms.load();
    in.b_pressed = buttons_[1].pressed.load();
    in.b_held_ms = in.b_pressed ? buttons_[1].held_ms.fetch_add(kUiStepMs) + kUiStepMs : buttons_[1].held_ms.load();

    // The step runs on a copy: finding out the WAN protocol runs a
    // command, and the receiver must never wait for it to step the mode.
    PanelState state;
    {
        std::lock_guard guard(state_lock_);
        state = state_;
    }
    const PanelStep step = panel_ui_step(state, in, [this] { return wan_is_dhcp(); });
    // Other steps do not write the copy back, so they cannot undo a mode that button() advanced
    // after the copy was taken.
    if (step.action == PanelAction::enter_setup || step.action == PanelAction::save_setup) {
        std::lock_guard guard(state_lock_);
        state_.setup = state.setup;
        state_.setup_mode = state.setup_mode;
    }
    carry_out(step);
}

void FrontPanel::carry_out(const PanelStep &step) {
    // The LEDs are updated before the action, which may block this thread for a long time.
    for (int n = 0; n < kPanelLeds; ++n)
        set_led(n + 1, step.leds[n]);
    const int wan = step.wan_led ? 1 : 0;
    // The WAN LED has no blink mode, so it bypasses the LED records and is sent only on a change.
    if (wan_led_.exchange(wan) != wan)
        switch_led(6, step.wan_led);

    switch (step.action) {
    case PanelAction::none:
        return;
    case PanelAction::reboot:
        tul_log_info(kTag, "Performing system reboot\n");
        note_action("reboot");
        run({{"reboot"}, {}});
        // Holds back further UI steps while the system goes down; stop() cuts the wait short.
        pause(kRebootPauseMs);
        return;
    case PanelAction::enter_setup:
        tul_log_info(kTag, "Entered in setup mode %d\n", step.setup_mode);
        note_action("setup mode entered");
        return;
    case PanelAction::save_setup:
        tul_log_info(kTag, "Saving setup mode to %d\n", step.setup_mode);
        note_action("setup mode saved");
        // Mode 3 is set up by a request to the local network manager, the other modes by commands
        // run in order.
        if (step.setup_mode == 3) {
            open_setup_access_point();
            return;
        }
        for (const PanelCommand &command : panel_setup_commands(step.setup_mode, settings_.init_d_dir))
            run(command);
        return;
    case PanelAction::factory_reset:
        tul_log_info(kTag, "Performing factory reset, all data will be lost\n");
        note_action("factory reset");
        for (const PanelCommand &command : panel_factory_reset_commands())
            run(command);
        return;
    }
}

void FrontPanel::note_action(const char *what) {
    std::lock_guard guard(state_lock_);
    last_action_ = what;
    last_action_ms_ = tul_system_time_now_ms();
}

int FrontPanel::wifi_status() {
    const int64_t now = tul_system_time_now_ms();
    // A reading taken at 10000 ms is reused up to 14999 and renewed at 15000. Failed readings are
    // kept just as long, so a failing command is not repeated at every UI step.
    if (wifi_.when_ms >= 0 && now - wifi_.when_ms < kStatusReuseMs)
        return wifi_.value;
    std::string status, interfaces;
    const bool status_ran = run_output({"wifi", "status"}, status);
    bool ifconfig_ran = false;
    if (status_ran)
        ifconfig_ran = run_output({"ifconfig"}, interfaces);
    wifi_ = {panel_wifi_status(status_ran, status, ifconfig_ran, interfaces), now};
    return wifi_.value;
}

int FrontPanel::mobile_status() {
    const int64_t now = tul_system_time_now_ms();
    if (mobile_.when_ms >= 0 && now - mobile_.when_ms < kStatusReuseMs)
        return mobile_.value;
    // 0 means no modem, 1 a modem without carrier, 2 a modem whose first network interface has
    // carrier. The first modem is first by text order, where cdc-wdm10 precedes cdc-wdm2.
    int value = 0;
    const std::vector<std::string> modems = entries(board_path("/sys/class/usbmisc"), "cdc-wdm");
    if (!modems.empty()) {
        value = 1;
        const std::vector<std::string> nets =
            entries(board_path(("/sys/class/usbmisc/" + modems.front() + "/device/net").c_str()), "");
        if (!nets.empty() && first_byte_is(board_path(("/sys/class/net/" + nets.front() + "/carrier").c_str()), '1'))
            value = 2;
    }
    mobile_ = {value, now};
    return value;
}

bool FrontPanel::wan_is_dhcp() {
    std::string proto;
    run_output({"uci", "get", "network.wan.proto"}, proto);
    std::transform(proto.begin(), proto.end(), proto.begin(), [](unsigned char c) { return std::tolower(c); });
    // A substring test tolerates the trailing newline and also accepts values such as dhcpv6.
    // Empty output counts as not DHCP.
    return proto.find("dhcp") != std::string::npos;
}

bool FrontPanel::nimbra_is_connected() const {
    if (!first_byte_is(board_path("/var/run/kvr-connector.ipc"), '5'))
        return false;
    // Signal 0 only tests that a process exists and disturbs none. The cheaper file check comes
    // first, so no command runs while the state is not 5.
    const char *argv[] = {"killall", "-0", "ssh", nullptr};
    int status = -1;
    return tul_system_run(argv, nullptr, 0, kStatusCommandTimeoutMs, &status) && status == 0;
}

void FrontPanel::open_setup_access_point() {
    // libcurl's global set-up must be done once, before the first handle is made.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    tul::JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "enabled", json_object_new_boolean(1));
    json_object_object_add(body.get(), "password", json_object_new_string(settings_.setup_ap_password.c_str()));
    // The returned text belongs to body, so it is copied. libcurl does not copy POSTFIELDS either,
    // so text must live until the transfer ends.
    const std::string text = json_object_to_json_string_ext(body.get(), JSON_C_TO_STRING_PLAIN);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(settings_.network_manager_port) + "/network/wlanconfignetwork";

    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        tul_log_error(kTag, "Could not open the set-up access point: no HTTP handle\n");
        return;
    }
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.http_timeout_ms));
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // An HTTP error status still yields CURLE_OK, so the status is tested separately.
    if (result != CURLE_OK)
        tul_log_warning(kTag, "Could not open the set-up access point (%d): %s\n", static_cast<int>(result),
                        curl_easy_strerror(result));
    else if (status != 200 && status != 201)
        tul_log_warning(kTag, "The network manager refused the set-up access point (%ld)\n", status);
    else
        tul_log_info(kTag, "Set-up access point opened\n");
}

// The LED values are read one by one without a lock, so they may straddle a change; the set-up
// mode and last action are read together under state_lock_. The arrays and objects added pass into
// the ownership of out.
void FrontPanel::state_json(json_object *out) const {
    json_object *leds = json_object_new_array();
    for (int n = 0; n < kPanelLeds; ++n) {
        json_object *led = json_object_new_object();
        json_object_object_add(led, "led", json_object_new_int(n + 1));
        json_object_object_add(led, "mode", json_object_new_int(leds_[n].mode.load()));
        json_object_object_add(led, "on", json_object_new_boolean(leds_[n].shown.load() == 1));
        json_object_array_add(leds, led);
    }
    json_object *wan = json_object_new_object();
    json_object_object_add(wan, "led", json_object_new_int(6));
    json_object_object_add(wan, "mode", json_object_new_int(1));
    json_object_object_add(wan, "on", json_object_new_boolean(wan_led_.load() == 1));
    json_object_array_add(leds, wan);
    json_object_object_add(out, "leds", leds);
    std::lock_guard guard(state_lock_);
    // Outside set-up the mode is reported as 0, whatever value is stored.
    json_object_object_add(out, "setup_mode", json_object_new_int(state_.setup ? state_.setup_mode : 0));
    json_object_object_add(out, "last_action", json_object_new_string(last_action_.c_str()));
    json_object_object_add(out, "last_action_time", json_object_new_int64(last_action_ms_));
}

} // namespace orvhw002
