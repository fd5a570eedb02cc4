#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nbid {
namespace {

bool write_fully(int fd, const unsigned char *bytes, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t put = ::write(fd, bytes + done, length - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

} // namespace

bool write_image(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        std::fprintf(stderr, "nb-identity: could not create a file beside %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    bool written = ::fchmod(fd, 0644) == 0 && write_fully(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        saved = errno;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        std::fprintf(stderr, "nb-identity: could not write %s: %s\n", path.c_str(), std::strerror(saved));
    }
    return written;
}

} // namespace nbid
