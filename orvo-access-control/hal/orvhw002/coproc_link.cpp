#include "coproc_link.h"

#include "board_paths.h"

#include <pipe/fifo_pipe.h>

#include <libtul/log.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvhw002 {

namespace {

constexpr const char *kTag = "HAL_ORVHW002";
// Bounds how long an idle receiver takes to notice that the link is stopping.
constexpr int kPollMs = 100;

struct Element {
    int32_t length;
    uint8_t bytes[CoprocLink::kMaxMessage];
};
// The build stops if a new kMaxMessage changes the size of a queue element.
static_assert(sizeof(Element) == 36);

} // namespace

bool CoprocLink::open() {
    const std::string path = board_path(names_.device);
    // O_NOCTTY keeps the serial line from becoming the controlling terminal of the process.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        tul_log_error(kTag, "%s", names_.open_error);
        return false;
    }
    configure_line(fd, B115200);
    fd_.store(fd);
    return true;
}

bool CoprocLink::start(std::function<void(uint8_t)> on_byte) {
    fifo_pipe *pipe = fifo_pipe_create(sizeof(Element), 0);
    if (pipe == nullptr) {
        tul_log_error(kTag, "%s", names_.fifo_error);
        ::close(fd_.exchange(-1));
        return false;
    }
    {
        std::lock_guard guard(producer_lock_);
        producer_ = fifo_pipe_producer_new(pipe);
        queued_ = 0;
    }
    {
        std::lock_guard lock(written_lock_);
        written_ = 0;
        writer_gone_ = false;
    }
    fifo_pipe *consumer = fifo_pipe_consumer_new(pipe);
    fifo_pipe_free(pipe);
    on_byte_ = std::move(on_byte);
    users_.store(2);
    try {
        receiver_ = std::thread(&CoprocLink::receive_loop, this);
    } catch (const std::exception &) {
        tul_log_error(kTag, "%s", names_.reader_error);
        users_.fetch_sub(1);
        stop();
        fifo_pipe_consumer_free(consumer);
        return false;
    }
    try {
        writer_ = std::thread(&CoprocLink::write_loop, this, consumer);
    } catch (const std::exception &) {
        tul_log_error(kTag, "%s", names_.writer_error);
        fifo_pipe_consumer_free(consumer);
        leave_line();
        stop();
        return false;
    }
    return true;
}

uint64_t CoprocLink::push(const uint8_t *bytes, std::size_t length) {
    Element element{};
    element.length = static_cast<int32_t>(length < kMaxMessage ? length : kMaxMessage);
    std::memcpy(element.bytes, bytes, static_cast<std::size_t>(element.length));
    std::lock_guard guard(producer_lock_);
    if (producer_ == nullptr || fifo_pipe_push(producer_, &element, 1) != 1)
        return 0;
    return ++queued_;
}

bool CoprocLink::send(const uint8_t *bytes, std::size_t length) { return push(bytes, length) != 0; }

bool CoprocLink::send_written(const uint8_t *bytes, std::size_t length, std::chrono::milliseconds deadline) {
    const uint64_t n = push(bytes, length);
    if (n == 0)
        return false;
    std::unique_lock lock(written_lock_);
    if (!written_cv_.wait_for(lock, deadline, [&] { return written_ >= n || writer_gone_; }))
        tul_log_warning(kTag, "A message waited more than %lld ms for its line (%s); later ones may pass it\n",
                        static_cast<long long>(deadline.count()), names_.device);
    return true;
}

void CoprocLink::mark_written(uint64_t n) {
    std::lock_guard lock(written_lock_);
    written_ = n;
    written_cv_.notify_all();
}

void CoprocLink::stop() {
    // Neither open() nor start() clears this flag, so a stopped link is not started again; a new
    // Board brings new links.
    stopping_.store(true);
    {
        std::lock_guard guard(producer_lock_);
        if (producer_ != nullptr)
            fifo_pipe_producer_free(producer_);
        // Once cleared, later sends return false, and the writer's pop can end.
        producer_ = nullptr;
    }
    if (receiver_.joinable())
        receiver_.join();
    if (writer_.joinable())
        writer_.join();
    // Closing comes after the joins, so neither thread still uses the descriptor. The exchange
    // leaves -1 behind, which keeps it from being closed twice.
    const int fd = fd_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

void CoprocLink::leave_line() {
    if (users_.fetch_sub(1) == 1) {
        const int fd = fd_.exchange(-1);
        if (fd >= 0)
            ::close(fd);
    }
}

void CoprocLink::receive_loop() {
    const int fd = fd_.load();
    while (!stopping_.load()) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kPollMs);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        uint8_t byte = 0;
        const ssize_t got = ready < 0 ? -1 : ::read(fd, &byte, 1);
        if (got == 1) {
            on_byte_(byte);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        // Saved at once, because the logging calls could change errno.
        const int error = errno;
        if (got == 0)
            tul_log_error(kTag, names_.read_eof, error, std::strerror(error));
        else
            tul_log_error(kTag, names_.read_error, error, std::strerror(error));
        break;
    }
    leave_line();
}

void CoprocLink::write_loop(fifo_pipe *consumer) {
    const int fd = fd_.load();
    Element element{};
    bool failed_any = false;
    uint64_t done_count = 0;
    while (fifo_pipe_pop(consumer, &element, 1) == 1) {
        std::size_t done = 0;
        const auto length = static_cast<std::size_t>(element.length);
        bool failed = false;
        while (done < length) {
            const ssize_t wrote = ::write(fd, element.bytes + done, length - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                failed = true;
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        mark_written(++done_count);
        if (failed) {
            tul_log_error(kTag, "%s", names_.write_error);
            failed_any = true;
            break;
        }
    }
    {
        // Nobody waits for a writer that has ended.
        std::lock_guard lock(written_lock_);
        writer_gone_ = true;
        written_cv_.notify_all();
    }
    fifo_pipe_consumer_free(consumer);
    if (names_.closed != nullptr && !failed_any)
        tul_log_info(kTag, "%s", names_.closed);
    leave_line();
}

} // namespace orvhw002
