// Host name, serial number and address of this module, from the
// configuration or the board identity.
#include "identity/identity.h"

#include <libnimbra-api/device.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

namespace {

constexpr const char *kTag = "APP";
constexpr const char *kRouteTable = "/proc/net/route";

IdentitySources &sources() {
    static IdentitySources configured;
    return configured;
}

std::string cut(std::string text, size_t most) {
    if (text.size() > most)
        text.resize(most);
    return text;
}

bool nimbra_source(const std::string &source) { return source.empty() || source == "NIMBRA"; }

std::string nimbra_hostname() {
    char device_id[NB_DEVICE_ID_SIZE] = {};
    char type_id[NB_DEVICE_TYPE_ID_SIZE] = {};
    if (!nb_device_get_device_id(device_id)) {
        tul_log_error(kTag, "Could not read the Nimbra device id of this member\n");
        return {};
    }
    if (!nb_device_get_type_id(type_id)) {
        tul_log_error(kTag, "Could not read the Nimbra type id of this member\n");
        return {};
    }
    return std::string(device_id) + "." + type_id + ".nimbra.local";
}

std::optional<std::string> default_route_interface(const char *route_table) {
    tul::FilePtr file(std::fopen(route_table, "r"));
    if (!file) {
        tul_log_error(kTag, "Could not open '%s' (%d): %s\n", route_table, errno, strerror(errno));
        return std::nullopt;
    }
    char line[512];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        if (std::strncmp(line, "Iface", 5) == 0)
            continue;
        std::istringstream columns(line);
        std::string interface;
        std::string destination;
        if (columns >> interface >> destination && destination == "00000000")
            return interface;
    }
    tul_log_error(kTag, "Could not identify the default network interface\n");
    return std::nullopt;
}

struct IfaddrsFree {
    void operator()(ifaddrs *list) const { freeifaddrs(list); }
};

std::string ipv4_of(const std::string &interface) {
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return {};
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    for (ifaddrs *entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || interface != entry->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr)
            return text;
    }
    return {};
}

Identity compute() {
    Identity computed;
    const IdentitySources &from = sources();
    computed.hostname = identity_hostname(from.hostname_source, from.hostname_value);
    computed.serialno = identity_serialno(from.serialno_source, from.serialno_value);
    computed.address = identity_local_address(kRouteTable);
    return computed;
}

} // namespace

std::string identity_hostname(const std::string &source, const std::string &value) {
    if (source == "CONFIG")
        return cut(value, kHostnameMax);
    if (nimbra_source(source))
        return cut(nimbra_hostname(), kHostnameMax);
    return {};
}

std::string identity_serialno(const std::string &source, const std::string &value) {
    if (source == "CONFIG")
        return cut(value, kSerialnoMax);
    if (!nimbra_source(source))
        return {};
    char serial[NB_DEVICE_SERIAL_NUMBER_SIZE] = {};
    if (!nb_device_get_serial_number(serial)) {
        tul_log_error(kTag, "Could not read the Nimbra serial number of this member\n");
        return {};
    }
    return cut(serial, kSerialnoMax);
}

std::string identity_local_address(const char *route_table) {
    std::optional<std::string> interface = default_route_interface(route_table);
    if (!interface)
        return "127.0.0.1";
    return ipv4_of(*interface);
}

void identity_set_sources(IdentitySources configured) { sources() = std::move(configured); }

const Identity &identity() {
    static const Identity computed = compute();
    return computed;
}

void identity_log() {
    const Identity &self = identity();
    tul_log_debug(kTag, "Local hostname: '%s', serial number: '%s'\n", self.hostname.c_str(), self.serialno.c_str());
}
