#pragma once

// The fixed places of the machine the system endpoints use ("/tmp/backup",
// "/dev/mmcblk0p1", "/proc/mounts", ...), under the root taken from
// ORVO_SYSTEM_ROOT (default: none, the real places).
#include <string>

std::string system_path(const char *path);
