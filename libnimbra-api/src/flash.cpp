// Reads and writes of the MTD partitions, or of image files standing in
// for them off the board.
#include "flash.h"

#include "error_state.h"
#include "layout.h"

#include <libtul/handles.hpp>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace nb::flash {
namespace {

// Image files stand in for a partition with one erase block of this size.
constexpr std::size_t kImageEraseSize = 0x10000;

using Fd = tul::UniqueFd;

// Reads until length bytes have arrived or the file ends.
std::size_t read_fully(int fd, unsigned char *destination, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t got = ::read(fd, destination + done, length - done);
        // A signal arrived before any data did, so the call is simply repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file and a negative value an error; both show up as a count below
        // length, which callers compare.
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

bool write_fully(int fd, const unsigned char *source, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t put = ::write(fd, source + done, length - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write that makes no progress counts as a failure, otherwise the loop could go on
        // forever.
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

struct Geometry {
    bool mtd;
    std::size_t size;
    std::size_t erase_size;
};

bool fetch_geometry(int fd, Geometry &geometry) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return false;
    }
    // Anything but a character device is treated as an image file, with its file length as the
    // partition size.
    if (!S_ISCHR(status.st_mode)) {
        geometry = {false, static_cast<std::size_t>(status.st_size), kImageEraseSize};
        return true;
    }
    mtd_info_user info{};
    // An erase size of 0 is refused because the loop in rewrite advances by it and would never
    // end.
    if (::ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0) {
        return false;
    }
    geometry = {true, info.size, info.erasesize};
    return true;
}

bool erase_block(int fd, const Geometry &geometry, std::size_t start) {
    if (geometry.mtd) {
        erase_info_user block{static_cast<__u32>(start), static_cast<__u32>(geometry.erase_size)};
        // Many chips have no lock bits; a refused unlock shows up in the erase.
        (void)::ioctl(fd, MEMUNLOCK, &block);
        return ::ioctl(fd, MEMERASE, &block) == 0;
    }
    // Keeps the fill inside the file, which a write past its end would enlarge. start must be
    // below geometry.size or the subtraction wraps; the loop in rewrite keeps to that.
    const std::size_t length = std::min(geometry.erase_size, geometry.size - start);
    // Erased flash reads as 0xFF, so an image file gets the same contents.
    std::vector<unsigned char> erased(length, 0xFF);
    return ::lseek(fd, static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(start) &&
           write_fully(fd, erased.data(), erased.size());
}

} // namespace

bool read(const std::string &path, std::size_t offset, void *destination, std::size_t length) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return fail(NB_ERROR_FLASH_IO, "Could not open the device flash for reading");
    }
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
        return fail(NB_ERROR_FLASH_IO, "Could not reposition read cursor in device flash");
    }
    // A short read is an error too, as callers count on the whole field being filled.
    if (read_fully(fd.get(), static_cast<unsigned char *>(destination), length) != length) {
        return fail(NB_ERROR_FLASH_IO, "Could not read from device flash");
    }
    return true;
}

// offset + block.size() must stay within layout::kWritableSize, since the copy into the image
// relies on it. The public key, for example, ends at 0x2000 + 4096 = 0x3000.
bool rewrite(const std::string &path, std::size_t offset, std::span<const unsigned char> block) {
    std::vector<unsigned char> image;
    try {
        // Allocated before the flash is opened, so running out of memory leaves the partition
        // untouched.
        image.resize(layout::kWritableSize);
    } catch (const std::bad_alloc &) {
        return fail(NB_ERROR_NO_MEMORY, "No memory for the MTD flash partition buffer");
    }

    ::sync();
    Fd fd(::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fd) {
        return fail(NB_ERROR_FLASH_IO, "Could not open the device flash for writing");
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        return fail(NB_ERROR_FLASH_IO, "Could not reposition write cursor in device flash");
    }
    // The whole image must be in memory before the first erase, as it is then the only copy. A
    // partition shorter than the image is refused here, with nothing changed yet.
    if (read_fully(fd.get(), image.data(), image.size()) != image.size()) {
        return fail(NB_ERROR_FLASH_IO, "Could not read the MTD flash partition into the buffer");
    }
    std::memcpy(image.data() + offset, block.data(), block.size());

    Geometry geometry{};
    if (!fetch_geometry(fd.get(), geometry)) {
        return fail(NB_ERROR_FLASH_IO, "Could not fetch MTD device information");
    }
    // Only the blocks that the image covers: whatever lies beyond it would
    // not be written back.
    const std::size_t end = std::min(geometry.size, image.size());
    bool erase_failed = false;
    // With erase blocks of 0x1000 bytes and an image of 0x10000 this makes 16 rounds, from 0x0000
    // to 0xF000. A failed block is noted and the rest are still erased.
    for (std::size_t start = 0; start < end; start += geometry.erase_size) {
        if (!erase_block(fd.get(), geometry, start)) {
            erase_failed = true;
        }
    }

    // Written back even after a failed erase, so that the blocks that were
    // erased get their contents again.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        return fail(NB_ERROR_FLASH_IO, "Could not reposition write cursor in device flash");
    }
    // The result of the close counts as well, because a write error may be reported only then.
    if (!write_fully(fd.get(), image.data(), image.size()) || !fd.close()) {
        return fail(NB_ERROR_FLASH_IO, "Could not write to device flash");
    }
    ::sync();
    // Reported only after the contents are written back, so the caller gets false even when that
    // write went through.
    if (erase_failed) {
        return fail(NB_ERROR_FLASH_IO, "Could not erase flash MTD device");
    }
    return true;
}

} // namespace nb::flash
