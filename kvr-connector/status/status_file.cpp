#include "status/status_file.h"

#include "log/logger.h"

#include <libtul/system.h>

#include <sys/stat.h>

namespace connector {

bool status_write(const std::string &path, Step step) {
    const char text = static_cast<char>('0' + static_cast<int>(step));
    if (!tul_system_write_file_atomic(path.c_str(), &text, 1)) {
        CLOG_ERROR("Could not write IPC status to '%s'\n", path.c_str());
        return false;
    }
    ::chmod(path.c_str(), 0644); // the front panel reads it
    return true;
}

} // namespace connector
