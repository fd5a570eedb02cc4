// The readiness loop: one thread polls a compact table, reads what arrived
// and calls the callbacks; other threads queue descriptors and iterate.
#include "network_internal.h"

#include <libtul/handles.hpp>

#include <libtul/log.h>
#include <libtul/network.h>
#include <libtul/system.h>
#include <libtul/types.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kTag = "NETWORK";
// A listening socket out of descriptors rests this long instead of being
// polled readable over and over.
constexpr int64_t kAcceptPauseMs = 100;
constexpr size_t kMinRead = 16384;
constexpr size_t kMaxRead = 1 << 20;
constexpr int kMaxIov = 16;

std::atomic<size_t> g_send_limit{1 << 20};

} // namespace

// What a client entry has yet to write. Senders of any thread append under
// the lock; only the loop thread writes to the socket, except a sender on
// the loop thread that finds the queue empty.
struct tul_network_out {
    struct Chunk {
        tul::net::Shared owner;
        const uint8_t *data;
        size_t len;
    };
    std::mutex lock;
    std::deque<Chunk> chunks;
    size_t queued = 0;
    bool dropped = false;
    // Read by the loop without the lock when it chooses what to poll for.
    std::atomic<bool> waiting{false};
    tul_network_loop *loop = nullptr;
    int fd = -1;
};

namespace {

struct Entry {
    tul_network_conn conn{};
    std::unique_ptr<tul_network_out> out;
    // Written under the table lock: iterating threads never see a
    // descriptor that is being closed.
    bool released = false;
    int64_t resume_ms = 0;
};

void log_errno(const char *tag, const char *format) {
    int error = errno;
    tul_log_error(tag, format, error, strerror(error));
}

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

} // namespace

struct tul_network_loop {
    std::mutex table_lock;
    tul::UniqueFd wakeup;
    std::vector<pollfd> pfds;
    std::vector<std::unique_ptr<Entry>> entries;
    bool dirty = false;
    std::mutex pending_lock;
    std::vector<tul_network_conn> pending;
    std::atomic<bool> running{false};
    std::atomic<bool> stopped{true};
    std::atomic<pid_t> thread{0};
    // Set by the first sender that needs the loop to poll for writability
    // since the loop last looked: one wake-up per pass, not per client.
    std::atomic<bool> write_wake{false};
    std::unique_ptr<uint8_t[]> rx;
    size_t rx_size = 0;
};

namespace {

void wake(tul_network_loop *loop) {
    uint64_t one = 1;
    ssize_t ignored = write(loop->wakeup.get(), &one, sizeof one);
    (void)ignored;
}

bool queue(tul_network_loop *loop, const tul_network_conn &record) {
    {
        std::lock_guard<std::mutex> guard(loop->pending_lock);
        try {
            loop->pending.push_back(record);
        } catch (const std::bad_alloc &) {
            tul_log_error("SERV", "No memory for new connection (%d): %s\n", ENOMEM, strerror(ENOMEM));
            return false;
        }
        loop->pending.back().closing = 0;
    }
    wake(loop);
    return true;
}

// The callback runs after the entry is marked, so that it may release what
// other threads reach through the entry.
void release(tul_network_loop *loop, size_t index, bool close_fd) {
    Entry &entry = *loop->entries[index];
    if (entry.released)
        return;
    int fd = entry.conn.fd;
    {
        std::lock_guard<std::mutex> guard(loop->table_lock);
        entry.released = true;
        loop->pfds[index].fd = -1;
        loop->dirty = true;
    }
    if (entry.conn.on_close != nullptr)
        entry.conn.on_close(&entry.conn);
    if (close_fd && fd >= 0)
        close(fd);
    entry.conn.fd = -1;
}

// Under the table lock.
void compact(tul_network_loop *loop) {
    size_t kept = 0;
    for (size_t i = 0; i < loop->entries.size(); ++i) {
        if (loop->entries[i]->released)
            continue;
        if (kept != i) {
            loop->entries[kept] = std::move(loop->entries[i]);
            loop->pfds[kept] = loop->pfds[i];
        }
        ++kept;
    }
    loop->entries.resize(kept);
    loop->pfds.resize(kept);
    loop->dirty = false;
}

// Under the table lock.
void merge_pending(tul_network_loop *loop) {
    std::lock_guard<std::mutex> guard(loop->pending_lock);
    for (const tul_network_conn &record : loop->pending) {
        try {
            loop->pfds.push_back(pollfd{record.fd, POLLIN, 0});
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "No pfd memory (%d): %s\n", ENOMEM, strerror(ENOMEM));
            if (record.on_close != nullptr) {
                tul_network_conn copy = record;
                record.on_close(&copy);
            }
            close(record.fd);
            continue;
        }
        try {
            auto entry = std::make_unique<Entry>();
            entry->conn = record;
            entry->conn.out = nullptr;
            if (record.role == TUL_NETWORK_ROLE_CLIENT) {
                entry->out = std::make_unique<tul_network_out>();
                entry->out->loop = loop;
                entry->out->fd = record.fd;
                entry->conn.out = entry->out.get();
            }
            loop->entries.push_back(std::move(entry));
        } catch (const std::bad_alloc &) {
            loop->pfds.pop_back();
            tul_log_error(kTag, "No conn memory (%d): %s\n", ENOMEM, strerror(ENOMEM));
            if (record.on_close != nullptr) {
                tul_network_conn copy = record;
                record.on_close(&copy);
            }
            close(record.fd);
        }
    }
    loop->pending.clear();
    loop->pending.shrink_to_fit();
}

// Milliseconds until the nearest connection deadline or accept resumption;
// -1 when there is none.
int poll_timeout(tul_network_loop *loop, int64_t now) {
    int64_t nearest = 0;
    for (const auto &entry : loop->entries) {
        if (entry->released)
            continue;
        int64_t at = entry->conn.role == TUL_NETWORK_ROLE_SERVER ? entry->resume_ms : entry->conn.deadline_ms;
        if (at > 0 && (nearest == 0 || at < nearest))
            nearest = at;
    }
    if (nearest == 0)
        return -1;
    return static_cast<int>(std::clamp<int64_t>(nearest - now, 0, INT_MAX));
}

void accept_one(tul_network_loop *loop, size_t index) {
    Entry &listener = *loop->entries[index];
    tul_network_conn record{};
    record.peer_len = sizeof record.peer;
    int fd = accept4(listener.conn.fd, reinterpret_cast<struct sockaddr *>(&record.peer), &record.peer_len,
                     SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return;
        log_errno(kTag, "Could not accept (%d): %s\n");
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The pending connection stays queued: stop polling the socket
            // for a while rather than spinning on it.
            loop->pfds[index].events = 0;
            listener.resume_ms = tul_network_now_ms() + kAcceptPauseMs;
        }
        return;
    }
    tul::UniqueFd owner(fd);
    if (listener.conn.on_accept == nullptr)
        return;
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        log_errno(kTag, "Could not apply TCP_NODELAY (%d): %s\n");
        return;
    }
    if (!tul_type_set_fd_nonblocking(fd)) {
        log_errno(kTag, "Could not apply ansyc I/O (%d): %s\n");
        return;
    }
    record.fd = fd;
    tul_network_loop *target = listener.conn.client_loop != nullptr ? listener.conn.client_loop : loop;
    record.loop = target;
    if (!listener.conn.on_accept(&listener.conn, &record))
        return;
    record.fd = fd;
    record.loop = target;
    if (!queue(target, record)) {
        if (record.on_close != nullptr)
            record.on_close(&record);
        return;
    }
    owner.release();
}

// Grows the loop's receive buffer to at least size bytes, keeping the first
// keep bytes.
bool reserve_rx(tul_network_loop *loop, size_t size, size_t keep) {
    if (loop->rx_size >= size)
        return true;
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[size]);
    if (!bigger) {
        tul_log_warning(kTag, "No memory for rx data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    if (keep > 0)
        memcpy(bigger.get(), loop->rx.get(), keep);
    loop->rx = std::move(bigger);
    loop->rx_size = size;
    return true;
}

void read_client(tul_network_loop *loop, size_t index) {
    Entry &entry = *loop->entries[index];
    // One read into the loop's buffer serves the usual request; asking the
    // kernel first how much is waiting would cost a system call every time.
    if (!reserve_rx(loop, kMinRead, 0)) {
        release(loop, index, true);
        return;
    }
    ssize_t got = read(entry.conn.fd, loop->rx.get(), loop->rx_size);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) {
        release(loop, index, true);
        return;
    }
    // A full buffer means the burst may go on: take the rest of what is
    // waiting too, so that the callback sees the whole burst at once.
    auto total = static_cast<size_t>(got);
    while (total == loop->rx_size && total < kMaxRead) {
        int waiting = 0;
        if (ioctl(entry.conn.fd, FIONREAD, &waiting) != 0 || waiting <= 0)
            break;
        size_t want = std::min(total + static_cast<size_t>(waiting), kMaxRead);
        if (!reserve_rx(loop, want, total))
            break;
        ssize_t more = read(entry.conn.fd, loop->rx.get() + total, want - total);
        if (more <= 0)
            break;
        total += static_cast<size_t>(more);
    }
    if (entry.conn.on_data == nullptr || entry.conn.closing)
        return;
    if (!entry.conn.on_data(&entry.conn, loop->rx.get(), total))
        release(loop, index, true);
}

// Writes what the socket takes without waiting; false on a write error.
bool flush(tul_network_out &out) {
    std::lock_guard<std::mutex> guard(out.lock);
    while (!out.chunks.empty()) {
        struct iovec iov[kMaxIov];
        int count = 0;
        for (auto it = out.chunks.begin(); it != out.chunks.end() && count < kMaxIov; ++it, ++count)
            iov[count] = iovec{const_cast<uint8_t *>(it->data), it->len};
        struct msghdr message {};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t written = sendmsg(out.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK)
            written = writev(out.fd, iov, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno != EPIPE && errno != ECONNRESET)
                log_errno(kTag, "Write error (%d): %s\n");
            out.chunks.clear();
            out.queued = 0;
            out.waiting.store(false);
            return false;
        }
        auto left = static_cast<size_t>(written);
        out.queued -= left;
        while (left > 0) {
            auto &front = out.chunks.front();
            if (left < front.len) {
                front.data += left;
                front.len -= left;
                break;
            }
            left -= front.len;
            out.chunks.pop_front();
        }
    }
    out.waiting.store(!out.chunks.empty());
    return true;
}

void visit(tul_network_loop *loop, size_t index, int64_t now) {
    Entry &entry = *loop->entries[index];
    pollfd &slot = loop->pfds[index];
    short events = slot.revents;
    slot.revents = 0;
    if ((events & POLLOUT) && entry.out && !flush(*entry.out)) {
        release(loop, index, true);
        return;
    }
    if (entry.conn.role == TUL_NETWORK_ROLE_SERVER && entry.resume_ms > 0 && now >= entry.resume_ms) {
        entry.resume_ms = 0;
        slot.events = POLLIN;
    }
    if (events & POLLNVAL) {
        release(loop, index, false);
        return;
    }
    if (events & POLLIN) {
        switch (entry.conn.role) {
        case TUL_NETWORK_ROLE_WAKEUP: {
            uint64_t counter;
            ssize_t ignored = read(entry.conn.fd, &counter, sizeof counter);
            (void)ignored;
            break;
        }
        case TUL_NETWORK_ROLE_SERVER: accept_one(loop, index); break;
        default: read_client(loop, index); break;
        }
    } else if ((events & (POLLHUP | POLLERR)) && entry.conn.role == TUL_NETWORK_ROLE_CLIENT) {
        // Nothing to read will ever come: without this the entry would be
        // reported again on every poll.
        release(loop, index, true);
        return;
    }
    if (entry.released)
        return;
    if (entry.conn.closing) {
        release(loop, index, true);
    } else if (entry.conn.role == TUL_NETWORK_ROLE_CLIENT && entry.conn.deadline_ms > 0 &&
               now >= entry.conn.deadline_ms) {
        tul_log_debug(kTag, "Connection %d timed out\n", entry.conn.fd);
        release(loop, index, true);
    }
}

void run_loop(tul_network_loop *loop) {
    loop->thread.store(current_tid());
    while (loop->running.load()) {
        {
            std::lock_guard<std::mutex> guard(loop->table_lock);
            if (loop->dirty)
                compact(loop);
            merge_pending(loop);
        }
        // Writability only for the entries that have bytes waiting.
        loop->write_wake.store(false);
        for (size_t i = 0; i < loop->entries.size(); ++i) {
            const Entry &entry = *loop->entries[i];
            if (entry.out && !entry.released)
                loop->pfds[i].events =
                    static_cast<short>(POLLIN | (entry.out->waiting.load(std::memory_order_relaxed) ? POLLOUT : 0));
        }
        int timeout = poll_timeout(loop, tul_network_now_ms());
        int ready = poll(loop->pfds.data(), loop->pfds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log_errno(kTag, "Poll error (%d): %s\n");
            loop->running.store(false);
            break;
        }
        int64_t now = tul_network_now_ms();
        // Callbacks only queue new entries, so the table keeps its size.
        const size_t count = loop->entries.size();
        for (size_t i = 0; i < count; ++i)
            if (!loop->entries[i]->released)
                visit(loop, i, now);
    }
    loop->thread.store(0);
    // Nothing touches the loop after this: it may be released at once.
    loop->stopped.store(true);
}

void *loop_thread(void *arg) {
    run_loop(static_cast<tul_network_loop *>(arg));
    return nullptr;
}

} // namespace

extern "C" {

tul_network_loop *tul_network_loop_new(void) {
    std::unique_ptr<tul_network_loop> loop(new (std::nothrow) tul_network_loop);
    if (!loop) {
        tul_log_error(kTag, "No memory for network loop (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return nullptr;
    }
    loop->wakeup.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (loop->wakeup.get() < 0) {
        log_errno(kTag, "Could not create event fd (%d): %s\n");
        return nullptr;
    }
    try {
        loop->pfds.push_back(pollfd{loop->wakeup.get(), POLLIN, 0});
        auto entry = std::make_unique<Entry>();
        entry->conn.fd = loop->wakeup.get();
        entry->conn.role = TUL_NETWORK_ROLE_WAKEUP;
        entry->conn.loop = loop.get();
        loop->entries.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No connection memory (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return nullptr;
    }
    return loop.release();
}

bool tul_network_loop_run(tul_network_loop *loop, bool in_thread) {
    if (loop == nullptr || loop->running.exchange(true))
        return false;
    loop->stopped.store(false);
    if (in_thread) {
        if (tul_system_start_detached_thread(loop_thread, loop))
            return true;
        loop->running.store(false);
        loop->stopped.store(true);
        return false;
    }
    run_loop(loop);
    return true;
}

void tul_network_loop_stop(tul_network_loop *loop) {
    if (loop == nullptr)
        return;
    loop->running.store(false);
    wake(loop);
    if (loop->thread.load() == current_tid())
        return;
    while (!loop->stopped.load())
        tul_system_sleep_ms(10);
}

void tul_network_loop_free(tul_network_loop *loop) {
    if (loop == nullptr)
        return;
    tul_network_loop_stop(loop);
    for (auto &entry : loop->entries) {
        if (entry->released || entry->conn.role == TUL_NETWORK_ROLE_WAKEUP)
            continue;
        entry->released = true;
        if (entry->conn.on_close != nullptr)
            entry->conn.on_close(&entry->conn);
        close(entry->conn.fd);
    }
    for (tul_network_conn &record : loop->pending) {
        if (record.on_close != nullptr)
            record.on_close(&record);
        close(record.fd);
    }
    delete loop;
}

bool tul_network_loop_add_client(tul_network_loop *loop, int fd, tul_network_data_cb on_data, void *user_data,
                                 tul_network_close_cb on_close) {
    if (loop == nullptr || fd < 0)
        return false;
    tul_network_conn record{};
    record.fd = fd;
    record.role = TUL_NETWORK_ROLE_CLIENT;
    record.loop = loop;
    record.user_data = user_data;
    record.on_data = on_data;
    record.on_close = on_close;
    return queue(loop, record);
}

bool tul_network_loop_add_server(tul_network_loop *loop, int fd, tul_network_loop *client_loop,
                                 tul_network_accept_cb on_accept) {
    if (loop == nullptr || fd < 0)
        return false;
    tul_network_conn record{};
    record.fd = fd;
    record.role = TUL_NETWORK_ROLE_SERVER;
    record.loop = loop;
    record.client_loop = client_loop;
    record.on_accept = on_accept;
    return queue(loop, record);
}

void tul_network_loop_remove(tul_network_loop *loop, int fd) {
    if (loop == nullptr || fd < 0)
        return;
    for (size_t i = 0; i < loop->entries.size(); ++i) {
        if (!loop->entries[i]->released && loop->entries[i]->conn.fd == fd) {
            release(loop, i, false);
            return;
        }
    }
}

bool tul_network_conn_send(tul_network_conn *conn, const void *bytes, size_t len) {
    if (len == 0)
        return true;
    if (bytes == nullptr)
        return false;
    struct iovec one {
        const_cast<void *>(bytes), len
    };
    return tul::net::send(conn, &one, 1);
}

void tul_network_set_send_queue_limit(size_t bytes) { g_send_limit.store(bytes > 0 ? bytes : 1); }

size_t tul_network_get_send_queue_limit(void) { return g_send_limit.load(); }

void tul_network_loop_iterate_clients(tul_network_loop *loop,
                                      void (*visitor)(tul_network_conn *conn, void *arg1, void *arg2), void *arg1,
                                      void *arg2) {
    if (loop == nullptr || visitor == nullptr)
        return;
    std::lock_guard<std::mutex> guard(loop->table_lock);
    for (auto &entry : loop->entries)
        if (!entry->released && entry->conn.fd >= 0 && entry->conn.role == TUL_NETWORK_ROLE_CLIENT)
            visitor(&entry->conn, arg1, arg2);
}

} // extern "C"

namespace tul::net {

bool send(tul_network_conn *conn, const struct iovec *parts, int count, const Shared &owner) {
    if (conn == nullptr || conn->fd < 0)
        return false;
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    tul_network_out *out = conn->out;
    if (out == nullptr) {
        struct iovec copy[kMaxIov];
        if (count > kMaxIov)
            return false;
        std::copy(parts, parts + count, copy);
        return write_all(conn->fd, copy, count);
    }
    if (total == 0)
        return true;
    std::unique_lock<std::mutex> guard(out->lock);
    if (out->dropped)
        return false;
    const size_t limit = g_send_limit.load(std::memory_order_relaxed);
    if (out->queued > 0 && out->queued + total > limit) {
        // Waiting for it would hold up every other client: it goes.
        tul_log_warning(kTag, "Connection %d does not take its data: %zu bytes waiting, dropped\n", out->fd,
                        out->queued);
        out->dropped = true;
        out->chunks.clear();
        out->queued = 0;
        out->waiting.store(false);
        // What the kernel still holds for it goes too, when the loop closes
        // the socket, instead of holding memory for minutes.
        struct linger drop {
            1, 0
        };
        setsockopt(out->fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
        shutdown(out->fd, SHUT_RDWR);
        return false;
    }
    const bool on_loop = out->loop->thread.load(std::memory_order_relaxed) == current_tid();
    size_t skip = 0;
    if (on_loop && out->queued == 0) {
        struct iovec copy[kMaxIov];
        const int n = std::min(count, kMaxIov);
        std::copy(parts, parts + n, copy);
        struct msghdr message {};
        message.msg_iov = copy;
        message.msg_iovlen = static_cast<size_t>(n);
        ssize_t written = sendmsg(out->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK)
            written = writev(out->fd, copy, n);
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // The loop sees the broken socket on its next read.
            out->dropped = true;
            return false;
        }
        skip = written > 0 ? static_cast<size_t>(written) : 0;
        if (skip == total)
            return true;
    }
    try {
        if (owner) {
            size_t at = 0;
            for (int i = 0; i < count; ++i) {
                const auto *data = static_cast<const uint8_t *>(parts[i].iov_base);
                size_t len = parts[i].iov_len;
                const size_t cut = skip > at ? std::min(skip - at, len) : 0;
                at += len;
                if (cut < len)
                    out->chunks.push_back(tul_network_out::Chunk{owner, data + cut, len - cut});
            }
        } else {
            std::shared_ptr<uint8_t[]> copy(new uint8_t[total - skip]);
            size_t at = 0, filled = 0;
            for (int i = 0; i < count; ++i) {
                const auto *data = static_cast<const uint8_t *>(parts[i].iov_base);
                const size_t len = parts[i].iov_len;
                const size_t cut = skip > at ? std::min(skip - at, len) : 0;
                at += len;
                memcpy(copy.get() + filled, data + cut, len - cut);
                filled += len - cut;
            }
            out->chunks.push_back(tul_network_out::Chunk{copy, copy.get(), filled});
        }
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for tx data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    out->queued += total - skip;
    out->waiting.store(true);
    guard.unlock();
    if (!on_loop && !out->loop->write_wake.exchange(true))
        wake(out->loop);
    return true;
}

} // namespace tul::net
