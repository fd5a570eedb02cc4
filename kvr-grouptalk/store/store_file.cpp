// Atomic, synced replacement of the daemon's state files.
#include "store/store_file.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Replaces a JSON state file in one step. The text goes through write_all, which carries on after
// short writes and interruptions, into a temporary file that is synced, closed and only then
// renamed over the target. A failure up to and including the rename removes the temporary file and
// leaves the old contents in place.
bool write_all(int fd, const char *bytes, size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// "state.json" gives ".", "/state.json" gives "/", and "/a/state.json" gives "/a".
std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool store_file_write_json(const char *tag, const char *path, json_object *value) {
    const char *text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (text == nullptr) {
        tul_log_error(tag, "Could not serialise '%s'\n", path);
        return false;
    }
    const std::string target(path);
    // Sits beside the target because rename cannot cross file systems. mkstemp overwrites the six
    // X characters in this string.
    std::string temp = target + ".XXXXXX";
    // mkstemp creates the file with mode 0600.
    tul::UniqueFd fd(mkstemp(temp.data()));
    if (!fd) {
        tul_log_error(tag, "Could not create a temporary file for '%s' (%d): %s\n", path, errno, strerror(errno));
        return false;
    }
    bool ok = write_all(fd.get(), text, std::strlen(text)) && write_all(fd.get(), "\n", 1) && fsync(fd.get()) == 0;
    // Saved at once, because closing the file may change errno.
    int error = errno;
    // A close error counts only if nothing failed earlier, so the log shows the first reason.
    if (!fd.close() && ok) {
        error = errno;
        ok = false;
    }
    if (ok && rename(temp.c_str(), path) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        tul_log_error(tag, "Could not replace '%s' (%d): %s\n", path, error, strerror(error));
        unlink(temp.c_str());
        return false;
    }
    // The new name is durable only once the directory is on disk too.
    tul::UniqueFd directory(open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here does not change the result, since the new contents are already in place under
    // the name.
    if (directory)
        fsync(directory.get());
    return true;
}
