#pragma once

// The ssh child: its argument vector, its start (fork and exec, never a
// shell), the meaning of its end, and the files it relies on.
#include "config/settings.h"
#include "platform/node.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace connector {

std::vector<std::string> ssh_arguments(const Settings &settings, const Node &node, const std::string &type_id,
                                       const std::string &device_id);

struct SshStart {
    pid_t pid = -1;
    bool fork_failed = false;
    int error = 0; // errno of a failed fork or exec
};

// A failed exec is reported here (through a close-on-exec pipe), not as a
// child that exits 127.
SshStart ssh_start(const std::vector<std::string> &arguments);

enum class SshEnd { restart, exit };
// The action for a child's wait status; message gets the log line.
SshEnd ssh_end_action(int wait_status, std::string &message);

// The single line for the node, through a temporary file; the directory is
// made owner-only when missing.
bool ssh_write_known_hosts(const std::string &path, const Node &node);

// Ends the ssh this connector left behind (its pid file), and nothing else.
void ssh_kill_previous(const Settings &settings);
void ssh_remember(const Settings &settings, pid_t pid);
void ssh_forget(const Settings &settings);

// SIGTERM, then SIGKILL after timeout_ms; reaps it.
bool ssh_terminate(pid_t pid, int64_t timeout_ms);

} // namespace connector
