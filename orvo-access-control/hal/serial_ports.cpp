#include "serial_ports.h"

#include "hal/board_support.h"

#include <libtul/log.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace hal_serial {

namespace {
std::string board_path(const char *path) { return hal_board_path(path); }
bool configure_line(int fd, unsigned speed) { return hal_configure_line(fd, speed); }
} // namespace

namespace {

constexpr int kPollMs = 100;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

SerialPorts::Port *SerialPorts::port_of(int port) {
    if ((port != 1 && port != 2) || layout_.devices[port - 1] == nullptr) {
        tul_log_error(layout_.tag, "Unknown serial port: %d\n", port);
        return nullptr;
    }
    return &ports_[port - 1];
}

bool SerialPorts::set_direction(bool on) {
    const std::string path = board_path(layout_.direction);
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        const int error = errno;
        tul_log_error(layout_.tag, "Could not open output %s (%d): %s\n", path.c_str(), error, std::strerror(error));
        return false;
    }
    bool ok = true;
    if (::write(fd, on ? "255" : "000", 3) != 3) {
        const int error = errno;
        tul_log_error(layout_.tag, "Could not set state of %s (%d): %s\n", path.c_str(), error, std::strerror(error));
        ok = false;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        tul_log_error(layout_.tag, "Could not close %s (%d): %s\n", path.c_str(), error, std::strerror(error));
        ok = false;
    }
    return ok;
}

void SerialPorts::close_port(Port *p) {
    std::lock_guard guard(p->fd_lock);
    const int fd = p->fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

bool SerialPorts::init(int port, int baud, int rs485, int mode, hal_byte_handler handler, void *context) {
    Port *p = port_of(port);
    if (p == nullptr)
        return false;
    speed_t speed = B115200;
    if (!hal_baudrate_to_speed(baud, &speed)) {
        tul_log_error(layout_.tag, layout_.bad_baud, baud);
        return false;
    }
    // A port opened again must not leave a receiver or descriptor behind.
    if (!p->finished.load() || p->fd.load() >= 0)
        deinit(port);
    p->rs485 = rs485;
    p->handler = handler;
    p->context = context;
    const std::string path = board_path(p->device);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        tul_log_error(layout_.tag, layout_.open_failed, path.c_str());
        return false;
    }
    if (mode != 0) {
        ::close(fd);
        tul_log_error(layout_.tag, "Unknown serial port mode\n");
        return false;
    }
    configure_line(fd, speed);
    p->fd.store(fd);
    p->last_byte_ms.store(now_ms());
    if (port == 1 && rs485 == 1 && layout_.direction != nullptr && !set_direction(false))
        tul_log_error(layout_.tag, "Could not disable RS485 driver for serial port %d\n", port);
    tul_log_debug(layout_.tag, "Serial port '%s' opened\n", path.c_str());
    if (handler == nullptr)
        return true;
    p->running.store(true);
    p->finished.store(false);
    try {
        p->receiver = std::thread(&SerialPorts::receive_loop, this, p);
    } catch (const std::exception &) {
        tul_log_error(layout_.tag, layout_.thread_failed, port);
        p->running.store(false);
        p->finished.store(true);
        close_port(p);
        return false;
    }
    return true;
}

void SerialPorts::receive_loop(Port *p) {
    const int fd = p->fd.load();
    for (;;) {
        if (!p->running.load()) {
            tul_log_debug(layout_.tag, "Serial port reader thread has finished\n");
            break;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kPollMs);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        uint8_t byte = 0;
        const ssize_t got = ready < 0 ? -1 : ::read(fd, &byte, 1);
        if (got == 1) {
            p->last_byte_ms.store(now_ms());
            p->handler(byte, p->context);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        const int error = errno;
        if (got == 0)
            tul_log_error(layout_.tag, layout_.read_eof, error, std::strerror(error));
        else
            tul_log_error(layout_.tag, layout_.read_failed, error, std::strerror(error));
        break;
    }
    // Every way out marks the port closed, so that a deinit never waits for
    // a thread that is gone.
    close_port(p);
    p->finished.store(true);
}

bool SerialPorts::deinit(int port) {
    Port *p = port_of(port);
    if (p == nullptr)
        return false;
    p->running.store(false);
    while (!p->finished.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (p->receiver.joinable())
        p->receiver.join();
    // A write-only port has no receiver to close it.
    close_port(p);
    p->handler = nullptr;
    p->context = nullptr;
    tul_log_debug(layout_.tag, "Serial port '%s' closed\n", board_path(p->device).c_str());
    return true;
}

bool SerialPorts::send(int port, const uint8_t *bytes, int length) {
    Port *p = port_of(port);
    if (p == nullptr)
        return false;
    if (p->fd.load() < 0) {
        tul_log_error(layout_.tag, layout_.not_initialized, port);
        return false;
    }
    const bool direction = p->rs485 == 1;
    if (direction) {
        while (now_ms() - p->last_byte_ms.load() <= 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (port == 1 && layout_.direction != nullptr && !set_direction(true)) {
            tul_log_error(layout_.tag, "Could not enable RS485 driver for serial port %d\n", port);
            return false;
        }
    }
    bool ok = true;
    {
        std::lock_guard guard(p->fd_lock);
        const int fd = p->fd.load();
        int done = 0;
        while (fd >= 0 && done < length) {
            const ssize_t wrote = ::write(fd, bytes + done, static_cast<std::size_t>(length - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                break;
            done += static_cast<int>(wrote);
        }
        if (fd < 0 || done < length) {
            tul_log_error(layout_.tag, "Could not write to serial port %d\n", port);
            ok = false;
        } else {
            tcdrain(fd);
        }
    }
    if (direction && port == 1 && layout_.direction != nullptr && !set_direction(false)) {
        tul_log_error(layout_.tag, "Could not disable RS485 driver for serial port %d\n", port);
        return false;
    }
    return ok;
}

void SerialPorts::stop() {
    for (int port = 1; port <= 2; ++port) {
        Port &p = ports_[port - 1];
        if (p.device == nullptr)
            continue;
        p.running.store(false);
        if (p.receiver.joinable())
            p.receiver.join();
        close_port(&p);
    }
}

} // namespace hal_serial
