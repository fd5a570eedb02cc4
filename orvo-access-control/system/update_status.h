#pragma once

// What the system page shows of the two daemons beside the controller: the
// update daemon's state file with a short history of its changes, and the
// remote-access connector's status file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct update_status {
    int state = 0;
    int64_t current_version = 0;
    int64_t target_version = 0;
    int64_t steps = 0;
};

enum class update_read_result { ok, missing, malformed };

// The update daemon's state file; a state outside 0-10 and 500 reads as 500.
update_read_result update_status_read(const std::string &path, update_status &status);
const char *update_state_name(int state);

struct update_history_entry {
    int64_t time = 0; // seconds since 1970 (UTC)
    int state = 0;
    int64_t current_version = 0;
    int64_t target_version = 0;
};
inline constexpr std::size_t kUpdateHistoryMax = 20;

// The history file keeps the last kUpdateHistoryMax changes across restarts
// of the controller (an install usually ends with a reboot). An observed
// status that differs from the newest entry is added and the file rewritten
// as a whole; when that write fails the change is still kept in memory.
void update_history_observe(const std::string &file, const update_status &status, int64_t now_s);
// Oldest first.
std::vector<update_history_entry> update_history_entries(const std::string &file);

// The connector's status file: its first byte is the step, '0' to '5'.
// Returns -1 when the file cannot be read and -2 when it holds no step.
int remote_access_read_status(const std::string &path);
