#include "panel_ui.h"

#include <sstream>

namespace orvhw002 {

int led_period(int mode) {
    switch (mode) {
    case 2:
        return 8;
    case 3:
        return 2;
    case 4:
        return 10;
    case 5:
        return 12;
    case 6:
        return 14;
    case 7:
        return 16;
    case 8:
        return 18;
    default:
        return 0;
    }
}

bool led_on_at(int mode, int tick) {
    if (mode == 2)
        return tick < 4;
    if (mode == 3 || mode == 4)
        return tick == 0;
    if (mode >= 5 && mode <= 8)
        // Modes 5-8 flash 2-5 times: on at the even ticks below twice the count.
        return tick % 2 == 0 && tick <= 2 * (mode - 4);
    return false;
}

int panel_next_setup_mode(int mode) { return mode >= 5 ? 1 : mode + 1; }

std::vector<PanelCommand> panel_setup_commands(int setup_mode, const std::string &init_d_dir) {
    const std::string reload = init_d_dir + "/network";
    switch (setup_mode) {
    case 1:
        return {{{"uci", "set", "network.wan.proto=dhcp"}, {}}, {{"uci", "commit"}, {}}, {{reload, "reload"}, {}}};
    case 2:
        return {{{"uci", "set", "network.wan.proto=static"}, {}},
                {{"uci", "set", "network.wan.ipaddr=192.168.60.1"}, {}},
                {{"uci", "set", "network.wan.netmask=255.255.255.0"}, {}},
                {{"uci", "commit"}, {}},
                {{reload, "reload"}, {}}};
    default:
        return {};
    }
}

std::vector<PanelCommand> panel_factory_reset_commands() {
    // firstboot asks for confirmation on its standard input; the board's
    // own script answers it with "yes |".
    std::string yes;
    for (int i = 0; i < 64; ++i)
        yes += "y\n";
    return {{{"umount", "/overlay"}, {}}, {{"firstboot"}, yes}, {{"reboot"}, {}}};
}

bool panel_lines_after_match(const std::string &text, const std::string &first, const std::string &second) {
    std::istringstream in(text);
    std::string line;
    bool previous_matched = false;
    while (std::getline(in, line)) {
        const bool matches = line.find(first) != std::string::npos;
        if ((matches || previous_matched) && line.find(second) != std::string::npos)
            return true;
        previous_matched = matches;
    }
    return false;
}

namespace {

// "grep -A 1 wlan | grep -A 1 STA": the wlan lines and each one's next
// line, then among those the STA lines and the next of those.
std::string lines_with_next(const std::string &text, const std::string &pattern) {
    std::istringstream in(text);
    std::string line, kept;
    bool previous_matched = false;
    while (std::getline(in, line)) {
        const bool matches = line.find(pattern) != std::string::npos;
        if (matches || previous_matched)
            kept += line + "\n";
        previous_matched = matches;
    }
    return kept;
}

} // namespace

int panel_wifi_status(bool status_ran, const std::string &wifi_status, bool ifconfig_ran, const std::string &ifconfig) {
    if (!status_ran || !panel_lines_after_match(wifi_status, "radio1", "true"))
        return 0;
    if (ifconfig_ran && panel_lines_after_match(lines_with_next(ifconfig, "wlan"), "STA", "inet a"))
        return 2;
    return 1;
}

} // namespace orvhw002
