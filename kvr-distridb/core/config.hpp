#pragma once

// The daemon's configuration, read once at start-up.
#include <cstdint>
#include <optional>
#include <string>

namespace distridb {

struct Config {
    std::string loglevel, logfile;
    bool client_loopback_only = true;
    std::int64_t client_port = 0;
    std::string sql_dir, log_dir, meta_dir;
    std::string sync_group, grouptalk_namespace;
    std::int64_t max_logcount = 0;
    std::optional<std::int64_t> log_clean_interval_s;
    bool reset_db_after_deletition = false;
    // Only tests move the group messaging daemon off its usual port.
    std::int64_t grouptalk_port = 2001;
};

// False (logged) when the file is not JSON or a required key is missing;
// the required keys are checked in their documented order.
bool config_load(const char *path, Config &config);

} // namespace distridb
