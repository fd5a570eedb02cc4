// The USB barcode scanner: found among the USB serial devices by its serial
// number, looked for again while it is missing and reopened after any
// error, so unplugging and plugging it back needs nobody.
#include "barcode_protocol.h"
#include "reader_drivers.h"

#include "hal/board_support.h"

#include <libtul/log.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace {

constexpr const char *kTag = "READER_NEWLAND_FM3080";
constexpr int kConnectionUsb = 9;
constexpr int kPollMs = 100;

std::atomic<int> missing_retry_ms{10000};
std::atomic<int> error_retry_ms{1000};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct NewlandData {
    explicit NewlandData(const ReaderRecord &r) : reader(r) {}
    const ReaderRecord reader;
    NewlandParser parser; // only the scanner thread

    // The scanner thread opens and closes the device; commands from other
    // threads write to it. The lock keeps a write off a descriptor being
    // closed, or already reused for something else.
    std::mutex fd_lock;
    int fd = -1;
    std::atomic<int64_t> last_byte_ms{0};

    std::mutex run_lock;
    std::condition_variable wake; // a deinit cuts the thread's sleeps short
    bool running = true;
    std::thread thread;

    bool is_running() {
        std::lock_guard lock(run_lock);
        return running;
    }
    // False when woken to stop.
    bool sleep(int ms) {
        std::unique_lock lock(run_lock);
        return !wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !running; });
    }
};

bool send_command(NewlandData &d, const std::string &text) {
    const std::string frame = newland_command(text);
    std::lock_guard lock(d.fd_lock);
    if (d.fd < 0) {
        tul_log_error(kTag, "Cannot send command to fd '%d'\n", d.fd);
        return false;
    }
    ssize_t wrote;
    do {
        wrote = ::write(d.fd, frame.data(), frame.size());
    } while (wrote < 0 && errno == EINTR);
    if (wrote < 0) {
        tul_log_error(kTag, "Could not send command to fd '%d'\n", d.fd);
        return false;
    }
    if (static_cast<std::size_t>(wrote) != frame.size()) {
        tul_log_error(kTag, "Partial write of command to fd '%d'\n", d.fd);
        return false;
    }
    return true;
}

bool send_optional(NewlandData &d, const std::optional<std::string> &text) { return text && send_command(d, *text); }

void close_device(NewlandData &d) {
    std::lock_guard lock(d.fd_lock);
    if (d.fd >= 0)
        ::close(d.fd);
    d.fd = -1;
}

// The first line of the device's USB serial number file, without its end.
bool usb_serial_of(const std::string &name, std::string &serial) {
    const std::string path = hal_board_path(("/sys/class/tty/" + name + "/device/../serial").c_str());
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        tul_log_warning(kTag, "Could not open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    serial = got ? line : "";
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r'))
        serial.pop_back();
    if (serial.empty()) {
        tul_log_warning(kTag, "Could not read serial for device '/dev/%s'\n", name.c_str());
        return false;
    }
    return true;
}

bool discover(NewlandData &d) {
    const std::string dev = hal_board_path("/dev");
    DIR *dir = ::opendir(dev.c_str());
    if (dir == nullptr) {
        tul_log_warning(kTag, "Could not open /dev directory: %s\n", std::strerror(errno));
        return false;
    }
    std::string found;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        std::string serial;
        if (name.rfind("ttyACM", 0) == 0 && usb_serial_of(name, serial) && serial == d.reader.address) {
            found = name;
            break;
        }
    }
    ::closedir(dir);
    if (found.empty()) {
        tul_log_warning(kTag, "No USB-CDC scanner found with serial '%s'\n", d.reader.address.c_str());
        return false;
    }
    tul_log_info(kTag, "Found matching ttyACM device '/dev/%s' with serial '%s'\n", found.c_str(),
                 d.reader.address.c_str());
    const std::string path = hal_board_path(("/dev/" + found).c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        tul_log_error(kTag, "Could not open '%s'\n", path.c_str());
        return false;
    }
    hal_configure_line(fd, B115200);
    std::lock_guard lock(d.fd_lock);
    d.fd = fd;
    return true;
}

void on_code(NewlandData &d, const std::string &code) {
    if (d.reader.disarm_after_scan && d.reader.arm_input != 0)
        send_command(d, "SCNENA0");
    readers_deliver_barcode(d.reader, kTag, 1, code);
}

// Reads until an error; false when the thread is to end.
bool read_device(NewlandData &d, int fd) {
    while (d.is_running()) {
        pollfd in{fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, kPollMs);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0)
            return false;
        if (in.revents & POLLIN) {
            uint8_t byte = 0;
            const ssize_t got = ::read(fd, &byte, 1);
            if (got == 1) {
                d.last_byte_ms.store(now_ms());
                if (auto code = d.parser.feed(byte))
                    on_code(d, *code);
                continue;
            }
            const int error = errno;
            if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))
                continue;
            if (got == 0)
                tul_log_warning(kTag, "Could not read from serial port, got EOF (%d): %s\n", error,
                                std::strerror(error));
            else
                tul_log_warning(kTag, "Could not read from serial port (%d): %s\n", error, std::strerror(error));
            return true;
        }
        const int event = in.revents;
        tul_log_warning(kTag, "Serial port has event (%d): %s\n", event,
                        (event & POLLNVAL) ? "invalid descriptor" : (event & POLLHUP) ? "hang-up" : "error");
        return true;
    }
    return false;
}

void scanner_thread(NewlandData *d) {
    while (d->is_running()) {
        if (!discover(*d)) {
            d->sleep(missing_retry_ms.load());
            continue;
        }
        d->last_byte_ms.store(now_ms());
        d->parser = NewlandParser{};
        // A reader with an arm input starts disarmed.
        const bool armed_by_input = d->reader.arm_input != 0;
        send_optional(*d, newland_led_command(5, 3000));
        send_command(*d, armed_by_input ? "SCNMOD3" : "SCNMOD2");
        if (!armed_by_input)
            send_command(*d, "SCNENA1");
        int fd;
        {
            std::lock_guard lock(d->fd_lock);
            fd = d->fd;
        }
        const bool go_on = read_device(*d, fd);
        close_device(*d);
        if (!go_on)
            break;
        d->sleep(error_retry_ms.load());
    }
    close_device(*d);
}

bool on_usb(const ReaderRecord &reader) {
    if (reader.connection != kConnectionUsb) {
        tul_log_error(kTag, "The Newland FM3080 scanner must be connected through the USB port\n");
        return false;
    }
    return true;
}

bool newland_init(ReaderDriverRecord &record, int) {
    const ReaderRecord &reader = record.reader;
    if (!on_usb(reader))
        return false;
    std::shared_ptr<NewlandData> data;
    try {
        data = std::make_shared<NewlandData>(reader);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for reader data (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return false;
    }
    try {
        data->thread = std::thread(scanner_thread, data.get());
    } catch (const std::system_error &) {
        tul_log_error(kTag, "Could not start reader thread for reader '%s'\n", reader.name.c_str());
        return false;
    }
    std::lock_guard lock(record.data_lock);
    record.driver_data = std::move(data);
    return true;
}

bool newland_deinit(ReaderDriverRecord &record, int) {
    std::shared_ptr<NewlandData> data = readers_take_driver_data<NewlandData>(record);
    if (!data)
        return true;
    {
        std::lock_guard lock(data->run_lock);
        data->running = false;
    }
    data->wake.notify_all();
    if (data->thread.joinable())
        data->thread.join();
    return true;
}

bool newland_set_led(ReaderDriverRecord &record, int function, int time_ms, int) {
    auto data = readers_driver_data<NewlandData>(record);
    return data && send_optional(*data, newland_led_command(function, time_ms));
}

bool newland_set_buzzer(ReaderDriverRecord &record, int function, int, int) {
    auto data = readers_driver_data<NewlandData>(record);
    return data && send_optional(*data, newland_buzzer_command(function));
}

bool newland_set_armed(ReaderDriverRecord &record, bool armed) {
    auto data = readers_driver_data<NewlandData>(record);
    if (!data)
        return false;
    tul_log_debug(kTag, "Setting armed state of reader '%s' to %s\n", record.reader.name.c_str(),
                  armed ? "ENABLED" : "DISABLED");
    return send_command(*data, armed ? "SCNENA1" : "SCNENA0");
}

constexpr ReaderDriver kNewland{
    newland_init, newland_deinit, newland_set_led, newland_set_buzzer, nullptr, nullptr, newland_set_armed,
};

} // namespace

const ReaderDriver &readers_newland_driver() { return kNewland; }

void readers_newland_set_retry(int missing_ms, int error_ms) {
    missing_retry_ms.store(missing_ms);
    error_retry_ms.store(error_ms);
}
