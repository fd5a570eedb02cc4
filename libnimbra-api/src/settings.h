#pragma once

#include <string>

// The platform host, the CA bundle and the deadlines of every request.
namespace nb::settings {

struct Platform {
    std::string host;
    std::string ca_file; // empty: the system's trusted authorities
    long connect_timeout_ms;
    long total_timeout_ms;
};

Platform platform();
void set_platform(const char *host, const char *ca_file);
void set_timeouts(long connect_ms, long total_ms);

} // namespace nb::settings
