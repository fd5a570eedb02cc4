#include "gpio_window.h"

#include <libtul/log.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvhw001 {

namespace {
constexpr const char *kTag = "HAL_ORVHW001";
}

MappedWindow::~MappedWindow() {
    if (base_ != nullptr)
        ::munmap(const_cast<uint32_t *>(base_), kWindowBytes);
}

bool MappedWindow::open(const std::string &device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        tul_log_error(kTag, "Cannot open '/dev/mem' (%d): %s\n", error, std::strerror(error));
        return false;
    }
    void *mapped = ::mmap(nullptr, kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kWindowAddress);
    const int error = errno;
    ::close(fd);
    if (mapped == MAP_FAILED) {
        tul_log_error(kTag, "Could not memory map I/O (%d): %s\n", error, std::strerror(error));
        return false;
    }
    base_ = static_cast<volatile uint32_t *>(mapped);
    return true;
}

uint32_t MappedWindow::read32(std::size_t offset) { return base_[offset / 4]; }

void MappedWindow::write32(std::size_t offset, uint32_t value) { base_[offset / 4] = value; }

uint32_t SimulatedWindow::read32(std::size_t offset) {
    switch (offset) {
    case kOutputEnable:
        return enable_.load();
    case kInput: {
        const uint32_t enable = enable_.load();
        return (latch_.load() & enable) | (levels_.load() & ~enable);
    }
    default:
        return 0; // SET and CLEAR read as nothing
    }
}

void SimulatedWindow::write32(std::size_t offset, uint32_t value) {
    switch (offset) {
    case kOutputEnable:
        enable_.store(value);
        enable_writes_.fetch_add(1);
        break;
    case kSet:
        latch_.fetch_or(value);
        set_writes_.fetch_add(1);
        break;
    case kClear:
        latch_.fetch_and(~value);
        clear_writes_.fetch_add(1);
        break;
    default:
        break;
    }
}

void SimulatedWindow::apply_input(int line, bool level) {
    if (level)
        levels_.fetch_or(1u << line);
    else
        levels_.fetch_and(~(1u << line));
}

uint32_t SimulatedWindow::writes(std::size_t offset) const {
    switch (offset) {
    case kOutputEnable:
        return enable_writes_.load();
    case kSet:
        return set_writes_.load();
    case kClear:
        return clear_writes_.load();
    default:
        return 0;
    }
}

} // namespace orvhw001
