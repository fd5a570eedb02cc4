// Crash-safe replacement of a whole file.
#include <libtul/log.h>
#include <libtul/system.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Replaces a file by writing the new contents to a temporary neighbour and renaming that over the
// target, so that a reader sees either the old contents or the new ones. The order is fixed: set
// the mode, write, fsync, close, rename, then fsync the directory. A failure up to the rename
// removes the temporary file and leaves the target as it was. Fd owns each descriptor and cannot
// be copied, which prevents a double close.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

bool write_all(int fd, const char *bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

extern "C" bool tul_system_write_file_atomic(const char *path, const void *bytes, size_t size) {
    if (path == nullptr || (bytes == nullptr && size > 0))
        return false;
    const std::string target(path);
    std::string temp = target + ".XXXXXX";
    // mkstemp replaces the six X characters in place, so temp holds the real name afterwards for
    // rename and unlink.
    Fd fd(mkstemp(temp.data()));
    if (fd.get() < 0) {
        tul_log_error("SYSTEM", "Could not create a temporary file for '%s' (%d): %s\n", path, errno, strerror(errno));
        return false;
    }
    struct stat old {};
    mode_t mode = 0644;
    if (stat(path, &old) == 0)
        mode = old.st_mode & 07777;
    bool ok = fchmod(fd.get(), mode) == 0 && write_all(fd.get(), static_cast<const char *>(bytes), size) &&
              fsync(fd.get()) == 0;
    int saved = errno;
    ok = close(fd.release()) == 0 && ok;
    if (ok && rename(temp.c_str(), path) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        tul_log_error("SYSTEM", "Could not replace '%s' (%d): %s\n", path, saved, strerror(saved));
        unlink(temp.c_str());
        return false;
    }
    // The rename is durable only once the directory entry is on disk.
    Fd dir(open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY));
    // The new contents are already in place here, so a directory that cannot be opened or synced
    // does not change the result.
    if (dir.get() >= 0)
        fsync(dir.get());
    return true;
}
