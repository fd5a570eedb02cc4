#include "watchdog.h"

#include "system/platform.h"

#include <libtul/log.h>
#include <libtul/system.h>

#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace netman {
namespace {

constexpr const char *kTag = "CELLULAR";

uint16_t internet_checksum(const uint8_t *data, std::size_t len) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len % 2)
        sum += static_cast<uint32_t>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

} // namespace

std::vector<std::string> cellular_modems() {
    std::vector<std::string> modems;
    for (const std::string &name : directory_entries(platform().sysfs + "/class/usbmisc"))
        if (name.rfind("cdc-wdm", 0) == 0 && modems.size() < 2)
            modems.push_back(name);
    return modems;
}

std::string modem_interface(const std::string &modem) {
    const auto names = directory_entries(platform().sysfs + "/class/usbmisc/" + modem + "/device/net");
    return names.empty() ? "" : names.front();
}

bool icmp_echo_answered(const std::string &ifname, const char *address) {
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    timeval timeout{5, 0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    bool ok = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) == 0 &&
              setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
              inet_pton(AF_INET, address, &to.sin_addr) == 1;
    if (ok) {
        uint8_t packet[64] = {};
        packet[0] = 8; // echo request
        packet[5] = 1; // identifier 1
        packet[7] = 1; // sequence 1
        const int64_t now = tul_system_time_now_ms();
        std::memcpy(packet + 8, &now, sizeof now);
        const uint16_t sum = internet_checksum(packet, sizeof packet);
        packet[2] = static_cast<uint8_t>(sum >> 8);
        packet[3] = static_cast<uint8_t>(sum);
        uint8_t answer[128];
        ok = sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == sizeof packet &&
             recv(fd, answer, sizeof answer, 0) > 0;
    }
    close(fd);
    return ok;
}

Watchdog::Watchdog(const SettingsStore &store, std::vector<std::string> modems, Probe probe)
    : store_(store), probe_(std::move(probe)) {
    for (std::string &modem : modems)
        states_.push_back(ModemStatus{std::move(modem), kModemDisabled, 0});
}

void Watchdog::tick() {
    const Settings settings = store_.snapshot();
    std::vector<ModemStatus> states;
    {
        std::lock_guard lock(mutex_);
        states = states_;
    }
    bool restart = false;
    for (ModemStatus &status : states) {
        bool enabled = false;
        for (const CellularSetting &c : settings.cellular)
            if (c.modem == status.modem)
                enabled = c.enabled;
        if (!enabled) {
            status.state = kModemDisabled;
            continue;
        }
        const int64_t now = probe_.now_ms();
        const std::string ifname = modem_interface(status.modem);
        const bool carrier = !ifname.empty() && probe_.carrier(ifname);
        if (carrier && probe_.echo(ifname)) {
            status.state = kModemConnected;
            continue;
        }
        if (status.state == kModemConnected || status.state == kModemDisabled)
            status.down_since_ms = now;
        status.state = carrier ? kModemNoAnswer : kModemNoCarrier;
        if (now - status.down_since_ms > kTimeoutMs) {
            restart = true;
            status.down_since_ms = now;
        }
    }
    {
        std::lock_guard lock(mutex_);
        states_ = states;
    }
    if (restart) {
        tul_log_warning(kTag, "Watchdog timed out, restarting network\n");
        probe_.restart();
    }
}

std::vector<ModemStatus> Watchdog::states() const {
    std::lock_guard lock(mutex_);
    return states_;
}

Watchdog::Probe watchdog_board_probe() {
    Watchdog::Probe probe;
    probe.carrier = [](const std::string &ifname) {
        return read_small_file(platform().sysfs + "/class/net/" + ifname + "/carrier", 8).rfind("1", 0) == 0;
    };
    probe.echo = [](const std::string &ifname) { return icmp_echo_answered(ifname, "8.8.8.8"); };
    probe.now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    probe.restart = [] { network_restart(); };
    return probe;
}

} // namespace netman
