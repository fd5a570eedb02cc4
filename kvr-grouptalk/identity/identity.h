#pragma once

// Who this module is in its group: host name, serial number and the address
// other members see it at.

#include <string>

struct Identity {
    std::string hostname; // at most 63 characters
    std::string serialno; // at most 15 characters
    std::string address;  // IPv4 of the default-route interface
};

constexpr size_t kHostnameMax = 63;
constexpr size_t kSerialnoMax = 15;

// Where the host name and the serial number come from: "CONFIG" takes the
// value, "NIMBRA" (or nothing) the board identity.
struct IdentitySources {
    std::string hostname_source, hostname_value;
    std::string serialno_source, serialno_value;
};

// Set by start-up once the configuration is loaded, before the first
// identity() call.
void identity_set_sources(IdentitySources sources);

// Computed from the sources and the board identity on first use, then kept
// for the life of the process.
const Identity &identity();
void identity_log();

// The pieces, for the computation above and for tests.
std::string identity_hostname(const std::string &source, const std::string &value);
std::string identity_serialno(const std::string &source, const std::string &value);
// IPv4 address of the interface named by the first default route of a
// route table in the /proc/net/route format.
std::string identity_local_address(const char *route_table);
