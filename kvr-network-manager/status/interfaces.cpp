#include "interfaces.h"

#include "store/names.h"
#include "system/platform.h"

#include <libtul/uci_store.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace netman {
namespace {

constexpr const char *kCounters[] = {"rx_packets", "tx_packets", "rx_bytes",   "tx_bytes",
                                     "rx_errors",  "tx_errors",  "rx_dropped", "tx_dropped"};

std::string net_dir(const std::string &ifname) { return platform().sysfs + "/class/net/" + ifname + "/"; }

int64_t sysfs_number(const std::string &path) {
    const std::string text = read_small_file(path, 64);
    return text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

int speed_code(int64_t mbit, const std::string &duplex) {
    const bool full = duplex == "full";
    if (mbit == 10)
        return full ? 2 : 1;
    if (mbit == 100)
        return full ? 4 : 3;
    if (mbit == 1000)
        return full ? 6 : 5;
    return 0;
}

} // namespace

std::string default_gateway(const std::string &route_text, const std::string &ifname) {
    std::istringstream lines(route_text);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        char name[16] = {};
        unsigned destination = 0, gateway = 0, flags = 0, mask = 0;
        int refcnt = 0, use = 0, metric = 0;
        if (std::sscanf(line.c_str(), "%15s%x%x%X%d%d%d%x", name, &destination, &gateway, &flags, &refcnt, &use,
                        &metric, &mask) != 8)
            continue;
        if (ifname == name && (flags & 0x3) == 0x3 && destination == 0) {
            in_addr address{gateway};
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address, text, sizeof text);
            return text;
        }
    }
    return "";
}

std::vector<std::string> interface_nameservers(const std::string &resolv_text, const std::string &ifname,
                                               unsigned ifindex) {
    std::vector<std::string> servers;
    std::istringstream lines(resolv_text);
    std::string line;
    bool inside = false;
    const std::string index_mark = "_" + std::to_string(ifindex);
    while (std::getline(lines, line)) {
        if (line.rfind("#", 0) == 0) {
            inside = line == "# Interface " + ifname || (ifindex != 0 && line.find(index_mark) != std::string::npos);
            continue;
        }
        if (inside && line.rfind("nameserver ", 0) == 0 && servers.size() < 4)
            servers.push_back(trimmed(line.substr(11)));
    }
    return servers;
}

json_object *current_ipv4(const std::string &ifname) {
    json_object *ipv4 = json_object_new_object();
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || ifname != a->ifa_name)
                continue;
            char address[INET_ADDRSTRLEN] = {}, netmask[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, address, sizeof address);
            if (a->ifa_netmask != nullptr)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_netmask)->sin_addr, netmask,
                          sizeof netmask);
            json_object_object_add(ipv4, "addr", json_object_new_string(address));
            json_object_object_add(ipv4, "subnet", json_object_new_string(netmask));
            break;
        }
        freeifaddrs(list);
    }
    const std::string gateway = default_gateway(read_small_file(platform().proc + "/net/route", 65536), ifname);
    if (!gateway.empty())
        json_object_object_add(ipv4, "gateway", json_object_new_string(gateway.c_str()));
    std::string resolv;
    UciEdit dhcp("dhcp");
    json_object *dns = json_object_new_array();
    if (dhcp.get("@dnsmasq[0]", "resolvfile", &resolv) && !resolv.empty())
        for (const std::string &server :
             interface_nameservers(read_small_file(resolv, 65536), ifname, if_nametoindex(ifname.c_str())))
            json_object_array_add(dns, json_object_new_string(server.c_str()));
    json_object_object_add(ipv4, "dns", dns);
    return ipv4;
}

void add_interface_status(json_object *object, const std::string &ifname) {
    const std::string dir = net_dir(ifname);
    json_object_object_add(object, "name", json_object_new_string(ifname.c_str()));
    const std::string mac = trimmed(read_small_file(dir + "address", 64));
    if (!mac.empty())
        json_object_object_add(object, "mac", json_object_new_string(mac.c_str()));
    json_object_object_add(object, "ipv4", current_ipv4(ifname));
    bool has_ipv6 = false;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *a = list; a != nullptr; a = a->ifa_next)
            has_ipv6 = has_ipv6 || (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6 && ifname == a->ifa_name);
        freeifaddrs(list);
    }
    if (has_ipv6)
        json_object_object_add(object, "ipv6", json_object_new_object());
    for (const char *counter : kCounters)
        json_object_object_add(object, counter, json_object_new_int64(sysfs_number(dir + "statistics/" + counter)));
    json_object_object_add(object, "connected", json_object_new_boolean(sysfs_number(dir + "carrier") == 1));
    const int speed = speed_code(sysfs_number(dir + "speed"), trimmed(read_small_file(dir + "duplex", 16)));
    json_object_object_add(object, "speed", json_object_new_string(link_speed_name(speed)));
    json_object_object_add(object, "mtu", json_object_new_int64(sysfs_number(dir + "mtu")));
    json_object_object_add(object, "carrier_up_count", json_object_new_int64(sysfs_number(dir + "carrier_up_count")));
    json_object_object_add(object, "carrier_down_count",
                           json_object_new_int64(sysfs_number(dir + "carrier_down_count")));
}

} // namespace netman
