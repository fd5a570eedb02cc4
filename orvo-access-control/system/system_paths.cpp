// The fixed places of the machine, under a root for tests and the demo.
#include "system_paths.h"

#include <cstdlib>

std::string system_path(const char *path) {
    const char *root = std::getenv("ORVO_SYSTEM_ROOT");
    return (root != nullptr ? std::string(root) : std::string()) + path;
}
