#pragma once

// The connector's JSON configuration.
#include <cstdint>
#include <optional>
#include <string>

namespace connector {

struct Settings {
    int64_t ssh_poll_time = 0;
    std::string nimbra_address;
    std::string ssh_path, ssh_keygen_path;
    std::string loglevel, logfile;
    std::string identity_file;
    std::string ipc_path;
    bool reboot_after_fail = false;
    // Optional, for a test bed or another layout.
    std::string known_hosts_file = "/root/.ssh/known_hosts";
    std::string ssh_pid_file = "/var/run/kvr-connector-ssh.pid";
    std::string ca_file;       // empty: libnimbra-api's setting
    int64_t local_port = 80;   // the web server the node's port leads to
    int64_t retry_wait_ms = 5000;
};

// nullopt after the messages to standard error.
std::optional<Settings> settings_load(const std::string &path);

} // namespace connector
