// The long-range badge and vehicle tag readers, on a board serial port or
// over TCP. Badge reads become code events; the decision's feedback lights
// the reader's LEDs for a second.
#include "nedap_protocol.h"
#include "reader_drivers.h"

#include "hal/hal.h"
#include "olep/olep.h"

#include <libkvr-schedule/timer.h>
#include <libtul/log.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

constexpr const char *kTag = "READER_NEDAP";
constexpr uint16_t kReaderPort = 10001;
constexpr int kPollMs = 100;
constexpr auto kConnectDeadline = std::chrono::seconds(10);
constexpr uint64_t kLedMs = 1000;
// Bit 7 always set, bits 4 to 6 clear; bits 0 and 1 the decision, bit 2
// the idle light.
constexpr uint8_t kLedAlways = 0x80;
constexpr uint8_t kLedGranted = 0x01;
constexpr uint8_t kLedDenied = 0x02;
constexpr uint8_t kLedIdle = 0x04;
constexpr uint8_t kLedKept = 0x08;

enum Connection { serial = 1, wiegand = 2, network = 3, lora = 4, badge_port = 5, can = 6, keypad_port = 7,
                  http = 8, usb = 9 };

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct NedapData {
    explicit NedapData(const ReaderRecord &r) : reader(r), parser(r.type) {}
    const ReaderRecord reader;
    // Only the receiving thread (serial receiver or connection thread).
    NedapParser parser;
    NedapRepeatFilter filter;

    std::mutex led_lock;
    uint8_t led_state = kLedAlways | kLedIdle;
    kvrsch_timer led_timer{};
    bool timer_ready = false;

    std::mutex socket_lock; // a send or a shutdown and the thread's close
    int socket = -1;
    std::atomic<bool> running{false};
    std::thread connection;
};

void badge_read(NedapData &d, const NedapMessage &message) {
    if (readers_vetoed(d.reader.id, message.epc)) {
        tul_log_error(kTag, "Not processing code as a result of a scenario veto\n");
        return;
    }
    if (!d.filter.accept(message.epc, now_ms()))
        return;
    const std::string code = nedap_badge_code(message.epc);
    olep_send_access_code_event(d.reader.id, d.reader.zone, d.reader.passage, 1, code.c_str());
}

void on_byte(uint8_t byte, void *context) {
    auto &d = *static_cast<NedapData *>(context);
    if (auto message = d.parser.feed(byte); message && message->kind == NedapKind::badge)
        badge_read(d, *message);
}

// To the reader the way it is connected: its serial port, or its TCP
// connection.
bool send_text(NedapData &d, const std::string &text) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    if (d.reader.connection == serial)
        return hal_serial_send_message(d.reader.port, bytes, static_cast<int>(text.size()));
    std::lock_guard lock(d.socket_lock);
    if (d.socket < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t sent = ::send(d.socket, bytes + done, text.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out{d.socket, POLLOUT, 0};
            if (::poll(&out, 1, kPollMs) <= 0)
                return false;
            continue;
        }
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool send_led(NedapData &d, uint8_t state) { return send_text(d, nedap_led_command(state)); }

void led_expired(int phase, void *user_data) {
    if (phase != KVRSCH_TIMER_EXPIRED)
        return;
    auto &d = *static_cast<NedapData *>(user_data);
    std::lock_guard lock(d.led_lock);
    d.led_state = static_cast<uint8_t>((d.led_state & ~(kLedGranted | kLedDenied)) | kLedIdle);
    send_led(d, d.led_state);
}

void close_socket(NedapData &d) {
    std::lock_guard lock(d.socket_lock);
    if (d.socket >= 0)
        ::close(d.socket);
    d.socket = -1;
}

bool connect_reader(NedapData &d, int fd) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kReaderPort);
    int error = 0;
    if (inet_pton(AF_INET, d.reader.address.c_str(), &to.sin_addr) != 1) {
        error = EINVAL;
    } else if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        error = errno;
    } else {
        // Connecting is bounded and gives way to a deinit.
        const auto deadline = std::chrono::steady_clock::now() + kConnectDeadline;
        error = ETIMEDOUT;
        while (d.running.load() && std::chrono::steady_clock::now() < deadline) {
            pollfd out{fd, POLLOUT, 0};
            const int ready = ::poll(&out, 1, kPollMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                continue;
            socklen_t length = sizeof error;
            if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            break;
        }
    }
    if (error != 0) {
        tul_log_error(kTag, "Could not connect to the Nedap reader on %s:10001 (%d): %s\n",
                      d.reader.address.c_str(), error, std::strerror(error));
        return false;
    }
    return true;
}

// One connection; after any error the reader stays silent until it is
// started again.
void connection_thread(NedapData *d) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        tul_log_error(kTag, "Could not open socket to Nedap reader (%d): %s\n", error, std::strerror(error));
        return;
    }
    {
        std::lock_guard lock(d->socket_lock);
        d->socket = fd;
    }
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        const int error = errno;
        tul_log_error(kTag, "Could not set Nedap socket to NO DELAY (%d): %s\n", error, std::strerror(error));
        close_socket(*d);
        return;
    }
    if (!connect_reader(*d, fd)) {
        close_socket(*d);
        return;
    }
    {
        std::lock_guard lock(d->led_lock);
        send_led(*d, static_cast<uint8_t>(d->led_state & ~kLedKept));
    }
    uint8_t chunk[256];
    while (d->running.load()) {
        pollfd in{fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, kPollMs);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        const ssize_t got = ready < 0 ? -1 : ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (got <= 0) {
            if (d->running.load())
                tul_log_error(kTag, "Could not read from socket\n");
            break;
        }
        for (ssize_t i = 0; i < got && d->running.load(); ++i)
            on_byte(chunk[i], d);
    }
    close_socket(*d);
}

bool refused_connection(int connection) {
    switch (connection) {
    case wiegand:
        tul_log_error(kTag, "Wiegand connection not implemented\n");
        return true;
    case lora:
        tul_log_error(kTag, "LoRa connection method not implemented\n");
        return true;
    case badge_port:
    case keypad_port:
        tul_log_error(kTag, "ORVO badge/keypad connection is not possible for a Nedap reader\n");
        return true;
    case can:
        tul_log_error(kTag, "CAN-bus connection is not possible for a Nedap reader\n");
        return true;
    case http:
        tul_log_error(kTag, "HTTP connection is not possible for a Nedap reader\n");
        return true;
    case usb:
        tul_log_error(kTag, "USB connection is not possible for a Nedap reader\n");
        return true;
    default:
        return false;
    }
}

void remove_timer(NedapData &d) {
    if (d.timer_ready && !timer_remove(&d.led_timer))
        tul_log_error(kTag, "Could not remove the LED timer\n");
    d.timer_ready = false;
}

bool nedap_init(ReaderDriverRecord &record, int) {
    const ReaderRecord &reader = record.reader;
    if (reader.connection != serial && reader.connection != network) {
        refused_connection(reader.connection);
        return false;
    }
    std::shared_ptr<NedapData> data;
    try {
        data = std::make_shared<NedapData>(reader);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for reader data (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return false;
    }
    if (!timer_init(&data->led_timer, "rltmr", kLedMs, led_expired, data.get())) {
        const int error = errno;
        tul_log_error(kTag, "Could not initialize LED timer (%d): %s\n", error, std::strerror(error));
        return false;
    }
    data->timer_ready = true;
    if (reader.connection == serial) {
        if (!hal_serial_init(reader.port, reader.baudrate, 1, 0, on_byte, data.get())) {
            tul_log_error(kTag, "Could not initialize serial port\n");
            remove_timer(*data);
            return false;
        }
        std::lock_guard lock(data->led_lock);
        send_led(*data, static_cast<uint8_t>(data->led_state & ~kLedKept));
    } else {
        data->running.store(true);
        try {
            data->connection = std::thread(connection_thread, data.get());
        } catch (const std::system_error &) {
            tul_log_error(kTag, "Could not start the connection thread of reader '%s'\n", reader.name.c_str());
            remove_timer(*data);
            return false;
        }
    }
    std::lock_guard lock(record.data_lock);
    record.driver_data = std::move(data);
    return true;
}

// Whatever the connection, nothing of the reader outlives its deinit: the
// receiver or connection thread has ended and the LED timer is gone before
// the data goes.
bool nedap_deinit(ReaderDriverRecord &record, int) {
    const ReaderRecord &reader = record.reader;
    if (reader.connection != serial && reader.connection != network) {
        refused_connection(reader.connection);
        return reader.connection == wiegand;
    }
    std::shared_ptr<NedapData> data = readers_take_driver_data<NedapData>(record);
    if (!data)
        return true;
    bool ok = true;
    if (reader.connection == serial) {
        if (!hal_serial_deinit(reader.port)) {
            tul_log_error(kTag, "Could not de-initialize serial port\n");
            ok = false;
        }
    } else {
        data->running.store(false);
        {
            std::lock_guard lock(data->socket_lock);
            if (data->socket >= 0)
                ::shutdown(data->socket, SHUT_RDWR);
        }
        if (data->connection.joinable())
            data->connection.join();
    }
    remove_timer(*data);
    return ok;
}

bool nedap_signal(ReaderDriverRecord &record, bool granted) {
    std::shared_ptr<NedapData> data = readers_driver_data<NedapData>(record);
    if (!data)
        return false;
    {
        std::lock_guard lock(data->led_lock);
        data->led_state = static_cast<uint8_t>(kLedAlways | (data->led_state & kLedKept) |
                                               (granted ? kLedGranted : kLedDenied));
        if (!send_led(*data, data->led_state))
            return false;
    }
    // Outside the LED lock: the timer thread may be in the expiry, waiting
    // for it.
    return timer_start(&data->led_timer);
}

bool ignored(ReaderDriverRecord &, int, int, int) { return true; }

constexpr ReaderDriver kNedap{
    nedap_init,
    nedap_deinit,
    ignored,
    ignored,
    [](ReaderDriverRecord &r) { return nedap_signal(r, true); },
    [](ReaderDriverRecord &r) { return nedap_signal(r, false); },
    nullptr,
};

} // namespace

const ReaderDriver &readers_nedap_driver() { return kNedap; }
