// Where the two partitions are: set by the caller, else NB_MTD1_PATH and
// NB_MTD2_PATH, else the board's devices.
#include "flash.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace nb::flash {
namespace {

std::mutex paths_mutex;
std::optional<std::string> writable_override;
std::optional<std::string> factory_override;

std::string resolve(const std::optional<std::string> &chosen, const char *variable, const char *device) {
    if (chosen) {
        return *chosen;
    }
    const char *from_environment = std::getenv(variable);
    // A variable that is set but empty counts as unset.
    if (from_environment != nullptr && from_environment[0] != '\0') {
        return from_environment;
    }
    return device;
}

std::optional<std::string> chosen(const char *path) {
    if (path == nullptr) {
        return std::nullopt;
    }
    return std::string(path);
}

} // namespace

std::string writable_path() {
    std::lock_guard lock(paths_mutex);
    return resolve(writable_override, "NB_MTD1_PATH", "/dev/mtd1");
}

std::string factory_path() {
    std::lock_guard lock(paths_mutex);
    return resolve(factory_override, "NB_MTD2_PATH", "/dev/mtd2");
}

void set_paths(const char *writable, const char *factory) {
    // Both strings are built before the lock is taken, so a failed allocation leaves both old
    // choices in place.
    auto new_writable = chosen(writable);
    auto new_factory = chosen(factory);
    std::lock_guard lock(paths_mutex);
    writable_override = std::move(new_writable);
    factory_override = std::move(new_factory);
}

} // namespace nb::flash
