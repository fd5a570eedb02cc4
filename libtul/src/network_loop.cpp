// The readiness loop: one thread waits on an epoll set, reads what arrived
// and calls the callbacks; other threads queue descriptors and iterate.
// The work of a wake-up follows the descriptors that are ready (and the
// timers that are due), not the number of open connections.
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
#include <list>
#include <set>
#include <sys/epoll.h>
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
// A queue of many small frames (a broadcast) goes out in few system calls.
constexpr int kFlushIov = 256;
constexpr int kMaxEvents = 256;
// Accepted in one go before the other descriptors get their turn.
constexpr int kAcceptBurst = 32;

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
    // Set when the entry is released: nothing is queued from then on.
    bool closed = false;
    // In the loop's list of entries whose writability is to be watched.
    bool arm_listed = false;
    std::atomic<bool> waiting{false};
    // Steady milliseconds of the last progress of a waiting queue: the
    // write time-out runs from there.
    std::atomic<int64_t> progress_ms{0};
    tul_network_loop *loop = nullptr;
    void *entry = nullptr;
    void (*on_drained)(tul_network_conn *) = nullptr;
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
    // The interest registered with epoll.
    uint32_t events = 0;
    bool reading = true;
    // The time this entry is filed under in the loop's timers (0: none).
    int64_t timer_at = 0;
    std::list<std::unique_ptr<Entry>>::iterator at;
};

void log_errno(const char *tag, const char *format) {
    // Saved first, because the calls that follow may change errno.
    int error = errno;
    tul_log_error(tag, format, error, strerror(error));
}

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The loop this thread runs, if any: asked on every send, where a system
// call for the thread's id would cost as much as the write.
thread_local tul_network_loop *t_loop = nullptr;

} // namespace

struct tul_network_loop {
    std::mutex table_lock;
    tul::UniqueFd wakeup;
    tul::UniqueFd epoll;
    Entry wake_entry;
    // Live entries in the order they were added.
    std::list<std::unique_ptr<Entry>> entries;
    // Released entries: kept until the events of the pass that released
    // them have been handled.
    std::vector<std::unique_ptr<Entry>> released;
    std::set<std::pair<int64_t, Entry *>> timers;
    std::mutex pending_lock;
    std::vector<tul_network_conn> pending;
    std::vector<std::function<void()>> jobs;
    // Swapped with the lists above each pass, so that neither loses its
    // capacity: no allocation per pass. Loop thread only.
    std::vector<tul_network_conn> pending_spare;
    std::vector<std::function<void()>> jobs_spare;
    std::vector<Entry *> arm_spare;
    // Entries whose queue started to wait; under arm_lock.
    std::mutex arm_lock;
    std::vector<Entry *> arm;
    std::atomic<bool> running{false};
    std::atomic<bool> stopped{true};
    std::atomic<pid_t> thread{0};
    // Set by the first sender of another thread since the loop last
    // looked: one wake-up per pass, not per message.
    std::atomic<bool> write_wake{false};
    std::unique_ptr<uint8_t[]> rx;
    size_t rx_size = 0;
};

namespace {

void wake(tul_network_loop *loop) {
    uint64_t one = 1;
    // An eventfd adds up its writes, so several wake-ups may be taken by one read. The write can
    // be refused only when the counter is nearly full, and then the descriptor is readable anyway.
    ssize_t ignored = write(loop->wakeup.get(), &one, sizeof one);
    (void)ignored;
}

// On success the loop owns the descriptor; on false the caller still has to close it. The record
// is copied, and the wake-up comes after the push so that the loop finds it when poll returns.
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

void interest(tul_network_loop *loop, Entry &entry, uint32_t events) {
    if (entry.events == events || entry.released)
        return;
    epoll_event change{};
    change.events = events;
    change.data.ptr = &entry;
    if (epoll_ctl(loop->epoll.get(), EPOLL_CTL_MOD, entry.conn.fd, &change) == 0)
        entry.events = events;
}

// What a client is watched for: reading unless paused, writing while bytes
// wait. A pause keeps the read interest until bytes actually arrive during
// it (see visit): a handler's pause and resume cost no system call when the
// client waits for the answer, as it usually does.
void update_interest(tul_network_loop *loop, Entry &entry) {
    uint32_t events = entry.reading ? static_cast<uint32_t>(EPOLLIN) : (entry.events & EPOLLIN);
    if (entry.out && entry.out->waiting.load())
        events |= EPOLLOUT;
    interest(loop, entry, events);
}

void unfile(tul_network_loop *loop, Entry &entry) {
    if (entry.timer_at != 0)
        loop->timers.erase({entry.timer_at, &entry});
    entry.timer_at = 0;
}

// Files the entry under its nearest time: the connection's deadline, the
// write time-out of a waiting queue, or a listener's resumption.
void refile(tul_network_loop *loop, Entry &entry) {
    int64_t at = 0;
    auto nearest = [&at](int64_t t) {
        if (t > 0 && (at == 0 || t < at))
            at = t;
    };
    if (entry.conn.role == TUL_NETWORK_ROLE_SERVER) {
        nearest(entry.resume_ms);
    } else if (entry.conn.role == TUL_NETWORK_ROLE_CLIENT) {
        nearest(entry.conn.deadline_ms);
        if (entry.out && entry.out->waiting.load()) {
            const int64_t since = entry.out->progress_ms.load();
            if (since > 0)
                nearest(since + tul_network_get_write_timeout_ms());
        }
    }
    if (at == entry.timer_at)
        return;
    unfile(loop, entry);
    if (at == 0)
        return;
    try {
        loop->timers.insert({at, &entry});
        entry.timer_at = at;
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for a timer (%d): %s\n", ENOMEM, strerror(ENOMEM));
    }
}

// The callback runs after the entry is marked, so that it may release what
// other threads reach through the entry.
void release(tul_network_loop *loop, Entry &entry, bool close_fd) {
    if (entry.released)
        return;
    int fd = entry.conn.fd;
    {
        std::lock_guard<std::mutex> guard(loop->table_lock);
        entry.released = true;
        try {
            loop->released.push_back(std::move(*entry.at));
        } catch (const std::bad_alloc &) {
            // Kept in the list, marked: freed with the loop.
            entry.at = loop->entries.end();
        }
        if (entry.at != loop->entries.end())
            loop->entries.erase(entry.at);
    }
    if (entry.out) {
        std::lock_guard<std::mutex> guard(entry.out->lock);
        entry.out->closed = true;
        entry.out->chunks.clear();
        entry.out->queued = 0;
        entry.out->waiting.store(false);
    }
    unfile(loop, entry);
    if (fd >= 0)
        epoll_ctl(loop->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    if (entry.conn.on_close != nullptr)
        entry.conn.on_close(&entry.conn);
    if (close_fd && fd >= 0)
        close(fd);
    entry.conn.fd = -1;
}

void drop_record(const tul_network_conn &record) {
    if (record.on_close != nullptr) {
        tul_network_conn copy = record;
        record.on_close(&copy);
    }
    close(record.fd);
}

void merge_pending(tul_network_loop *loop) {
    std::vector<tul_network_conn> &records = loop->pending_spare;
    records.clear();
    {
        std::lock_guard<std::mutex> guard(loop->pending_lock);
        if (loop->pending.empty())
            return;
        records.swap(loop->pending);
    }
    for (const tul_network_conn &record : records) {
        Entry *added = nullptr;
        try {
            auto entry = std::make_unique<Entry>();
            entry->conn = record;
            entry->conn.out = nullptr;
            if (record.role == TUL_NETWORK_ROLE_CLIENT) {
                entry->out = std::make_unique<tul_network_out>();
                entry->out->loop = loop;
                entry->out->fd = record.fd;
                entry->out->entry = entry.get();
                entry->conn.out = entry->out.get();
            }
            added = entry.get();
            std::lock_guard<std::mutex> guard(loop->table_lock);
            loop->entries.push_back(std::move(entry));
            added->at = std::prev(loop->entries.end());
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "No conn memory (%d): %s\n", ENOMEM, strerror(ENOMEM));
            drop_record(record);
            continue;
        }
        epoll_event change{};
        change.events = EPOLLIN;
        change.data.ptr = added;
        if (epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, record.fd, &change) != 0) {
            log_errno(kTag, "Could not watch descriptor (%d): %s\n");
            release(loop, *added, true);
            continue;
        }
        added->events = EPOLLIN;
        refile(loop, *added);
    }
}

void accept_one(tul_network_loop *loop, Entry &listener, bool &more) {
    more = false;
    tul_network_conn record{};
    record.peer_len = sizeof record.peer;
    int fd = accept4(listener.conn.fd, reinterpret_cast<struct sockaddr *>(&record.peer), &record.peer_len,
                     SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return;
        log_errno(kTag, "Could not accept (%d): %s\n");
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The pending connection stays queued: stop watching the socket
            // for a while rather than spinning on it.
            interest(loop, listener, 0);
            listener.resume_ms = tul_network_now_ms() + kAcceptPauseMs;
            refile(loop, listener);
        }
        return;
    }
    more = true;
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
    if (target == loop) {
        // Straight into this loop: no wake-up needed, and it is watched from
        // this pass on.
        std::lock_guard<std::mutex> guard(loop->pending_lock);
        try {
            loop->pending.push_back(record);
            loop->pending.back().closing = 0;
            owner.release();
            return;
        } catch (const std::bad_alloc &) {
        }
    }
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

void read_client(tul_network_loop *loop, Entry &entry) {
    // One read into the loop's buffer serves the usual request; asking the
    // kernel first how much is waiting would cost a system call every time.
    if (!reserve_rx(loop, kMinRead, 0)) {
        release(loop, entry, true);
        return;
    }
    ssize_t got = read(entry.conn.fd, loop->rx.get(), loop->rx_size);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) {
        release(loop, entry, true);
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
        release(loop, entry, true);
}

// Writes what the socket takes without waiting; false on a write error.
// drained: the queue had bytes and is empty now.
bool flush(tul_network_out &out, bool &drained) {
    std::lock_guard<std::mutex> guard(out.lock);
    drained = false;
    const bool had = !out.chunks.empty();
    while (!out.chunks.empty()) {
        struct iovec iov[kFlushIov];
        int count = 0;
        for (auto it = out.chunks.begin(); it != out.chunks.end() && count < kFlushIov; ++it, ++count)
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
        if (written > 0)
            out.progress_ms.store(tul_network_now_ms());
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
    drained = had && out.chunks.empty() && !out.dropped;
    return true;
}

// After a callback: the closing flag, and a deadline it may have moved.
void settle_entry(tul_network_loop *loop, Entry &entry) {
    if (entry.released)
        return;
    if (entry.conn.closing) {
        release(loop, entry, true);
        return;
    }
    if (entry.conn.role == TUL_NETWORK_ROLE_CLIENT)
        update_interest(loop, entry);
    refile(loop, entry);
}

void write_ready(tul_network_loop *loop, Entry &entry) {
    bool drained = false;
    if (!flush(*entry.out, drained)) {
        release(loop, entry, true);
        return;
    }
    update_interest(loop, entry);
    if (drained && entry.out->on_drained != nullptr && !entry.conn.closing)
        entry.out->on_drained(&entry.conn);
    settle_entry(loop, entry);
}

void visit(tul_network_loop *loop, Entry &entry, uint32_t events) {
    if (entry.conn.role == TUL_NETWORK_ROLE_WAKEUP) {
        uint64_t counter;
        ssize_t ignored = read(entry.conn.fd, &counter, sizeof counter);
        (void)ignored;
        return;
    }
    if (entry.conn.role == TUL_NETWORK_ROLE_SERVER) {
        if (events & EPOLLIN) {
            bool more = true;
            for (int i = 0; i < kAcceptBurst && more && !entry.released; ++i)
                accept_one(loop, entry, more);
        }
        return;
    }
    if (!entry.reading && (events & EPOLLIN)) {
        // Paused: the bytes wait in the kernel, and the entry is no longer
        // reported for them.
        events &= ~static_cast<uint32_t>(EPOLLIN);
        interest(loop, entry, entry.events & ~static_cast<uint32_t>(EPOLLIN));
    }
    if ((events & EPOLLOUT) && entry.out) {
        write_ready(loop, entry);
        if (entry.released)
            return;
    }
    if (events & EPOLLIN) {
        read_client(loop, entry);
    } else if (events & (EPOLLHUP | EPOLLERR)) {
        // Nothing to read will ever come: without this the entry would be
        // reported again on every wait.
        release(loop, entry, true);
        return;
    }
    settle_entry(loop, entry);
}

// The timers that are due.
void expire(tul_network_loop *loop, int64_t now) {
    while (!loop->timers.empty() && loop->timers.begin()->first <= now) {
        Entry &entry = *loop->timers.begin()->second;
        unfile(loop, entry);
        if (entry.released)
            continue;
        if (entry.conn.role == TUL_NETWORK_ROLE_SERVER) {
            if (entry.resume_ms > 0 && now >= entry.resume_ms) {
                entry.resume_ms = 0;
                interest(loop, entry, EPOLLIN);
            }
            refile(loop, entry);
            continue;
        }
        if (entry.conn.deadline_ms > 0 && now >= entry.conn.deadline_ms) {
            tul_log_debug(kTag, "Connection %d timed out\n", entry.conn.fd);
            release(loop, entry, true);
            continue;
        }
        if (entry.out && entry.out->waiting.load()) {
            const int64_t since = entry.out->progress_ms.load();
            const int64_t timeout = tul_network_get_write_timeout_ms();
            if (since > 0 && now >= since + timeout) {
                size_t waiting;
                {
                    std::lock_guard<std::mutex> guard(entry.out->lock);
                    waiting = entry.out->queued;
                }
                tul_log_warning(kTag, "Connection %d took nothing for %lld ms: %zu bytes waiting, dropped\n",
                                entry.conn.fd, static_cast<long long>(timeout), waiting);
                tul_log_error(kTag, "Write error (%d): %s\n", ETIMEDOUT, strerror(ETIMEDOUT));
                struct linger drop {
                    1, 0
                };
                setsockopt(entry.conn.fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
                release(loop, entry, true);
                continue;
            }
        }
        refile(loop, entry);
    }
}

int wait_timeout(tul_network_loop *loop, int64_t now) {
    if (loop->timers.empty())
        return -1;
    return static_cast<int>(std::clamp<int64_t>(loop->timers.begin()->first - now, 0, INT_MAX));
}

// Entries whose queue started to wait since the last pass: watched for
// writability, and their write time-out filed.
void arm_writers(tul_network_loop *loop) {
    std::vector<Entry *> &listed = loop->arm_spare;
    listed.clear();
    {
        std::lock_guard<std::mutex> guard(loop->arm_lock);
        if (loop->arm.empty())
            return;
        listed.swap(loop->arm);
    }
    for (Entry *entry : listed) {
        {
            std::lock_guard<std::mutex> guard(entry->out->lock);
            entry->out->arm_listed = false;
        }
        if (entry->released)
            continue;
        update_interest(loop, *entry);
        refile(loop, *entry);
    }
}

void run_jobs(tul_network_loop *loop) {
    std::vector<std::function<void()>> &jobs = loop->jobs_spare;
    {
        std::lock_guard<std::mutex> guard(loop->pending_lock);
        if (loop->jobs.empty())
            return;
        jobs.swap(loop->jobs);
    }
    for (auto &job : jobs)
        job();
    jobs.clear();
}

void run_loop(tul_network_loop *loop) {
    loop->thread.store(current_tid());
    t_loop = loop;
    epoll_event events[kMaxEvents];
    while (loop->running.load()) {
        merge_pending(loop);
        run_jobs(loop);
        loop->write_wake.store(false);
        arm_writers(loop);
        {
            // Nothing of the last pass refers to these any more.
            std::lock_guard<std::mutex> guard(loop->table_lock);
            loop->released.clear();
        }
        int timeout = wait_timeout(loop, tul_network_now_ms());
        int ready = epoll_wait(loop->epoll.get(), events, kMaxEvents, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log_errno(kTag, "Poll error (%d): %s\n");
            loop->running.store(false);
            break;
        }
        for (int i = 0; i < ready; ++i) {
            auto *entry = static_cast<Entry *>(events[i].data.ptr);
            if (!entry->released)
                visit(loop, *entry, events[i].events);
        }
        expire(loop, tul_network_now_ms());
    }
    loop->thread.store(0);
    t_loop = nullptr;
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
    loop->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    if (loop->epoll.get() < 0) {
        log_errno(kTag, "Could not create epoll fd (%d): %s\n");
        return nullptr;
    }
    loop->wake_entry.conn.fd = loop->wakeup.get();
    loop->wake_entry.conn.role = TUL_NETWORK_ROLE_WAKEUP;
    loop->wake_entry.conn.loop = loop.get();
    loop->wake_entry.events = EPOLLIN;
    epoll_event change{};
    change.events = EPOLLIN;
    change.data.ptr = &loop->wake_entry;
    if (epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, loop->wakeup.get(), &change) != 0) {
        log_errno(kTag, "Could not watch event fd (%d): %s\n");
        return nullptr;
    }
    return loop.release();
}

bool tul_network_loop_run(tul_network_loop *loop, bool in_thread) {
    // The exchange lets one caller win when several try to start the loop; the others get false.
    if (loop == nullptr || loop->running.exchange(true))
        return false;
    // Cleared before the thread starts: if the thread did it, a stop called right after the start
    // could still see true and return while the loop was about to run.
    loop->stopped.store(false);
    if (in_thread) {
        if (tul_system_start_detached_thread(loop_thread, loop))
            return true;
        loop->running.store(false);
        loop->stopped.store(true);
        return false;
    }
    // Without in_thread the caller's own thread becomes the loop, and this call returns once the
    // loop has ended.
    run_loop(loop);
    return true;
}

void tul_network_loop_stop(tul_network_loop *loop) {
    if (loop == nullptr)
        return;
    // Cleared before the wake-up, or the loop could wake, still see running set and go back to
    // sleep.
    loop->running.store(false);
    wake(loop);
    // Called from a callback, waiting would block the very thread that has to finish. The loop
    // then ends after the current round.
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
        if (entry->released)
            continue;
        entry->released = true;
        if (entry->conn.on_close != nullptr)
            entry->conn.on_close(&entry->conn);
        close(entry->conn.fd);
    }
    for (tul_network_conn &record : loop->pending)
        drop_record(record);
    delete loop;
}

// Returns once the record is queued; the connection joins the table at the loop's next round. On
// false the caller keeps the descriptor.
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

// A null client_loop means that accepted connections stay on this loop. Another loop given here
// must outlive this one, because accept_one queues into it through the plain pointer.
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
    for (auto &entry : loop->entries) {
        if (!entry->released && entry->conn.fd == fd) {
            release(loop, *entry, false);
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
    // Held across all visitor calls, so no visited connection can be released or closed meanwhile.
    // A visitor must not call anything that takes this lock, such as tul_network_loop_remove, and
    // a slow one delays the loop.
    std::lock_guard<std::mutex> guard(loop->table_lock);
    for (auto &entry : loop->entries)
        if (!entry->released && entry->conn.fd >= 0 && entry->conn.role == TUL_NETWORK_ROLE_CLIENT)
            visitor(&entry->conn, arg1, arg2);
}

} // extern "C"

namespace tul::net {

bool send(tul_network_conn *conn, const struct iovec *parts, int count, const Shared &owner) {
    if (count > kMaxIov)
        return false;
    Shared owners[kMaxIov];
    for (int i = 0; i < count; ++i)
        owners[i] = owner;
    return send_parts(conn, parts, owners, count);
}

bool send_parts(tul_network_conn *conn, const struct iovec *parts, const Shared *owners, int count) {
    if (conn == nullptr || conn->fd < 0 || count > kMaxIov)
        return false;
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    tul_network_out *out = conn->out;
    if (out == nullptr) {
        struct iovec copy[kMaxIov];
        std::copy(parts, parts + count, copy);
        return write_all(conn->fd, copy, count);
    }
    if (total == 0)
        return true;
    std::unique_lock<std::mutex> guard(out->lock);
    if (out->dropped || out->closed)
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
    const bool on_loop = t_loop == out->loop;
    size_t skip = 0;
    if (on_loop && out->queued == 0) {
        struct iovec copy[kMaxIov];
        std::copy(parts, parts + count, copy);
        struct msghdr message {};
        message.msg_iov = copy;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t written = sendmsg(out->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK)
            written = writev(out->fd, copy, count);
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
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            const auto *data = static_cast<const uint8_t *>(parts[i].iov_base);
            const size_t len = parts[i].iov_len;
            const size_t cut = skip > at ? std::min(skip - at, len) : 0;
            at += len;
            if (cut >= len)
                continue;
            if (owners != nullptr && owners[i]) {
                out->chunks.push_back(tul_network_out::Chunk{owners[i], data + cut, len - cut});
            } else {
                std::shared_ptr<uint8_t[]> copy(new uint8_t[len - cut]);
                memcpy(copy.get(), data + cut, len - cut);
                out->chunks.push_back(tul_network_out::Chunk{copy, copy.get(), len - cut});
            }
        }
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for tx data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    const bool started = out->queued == 0;
    out->queued += total - skip;
    out->waiting.store(true);
    if (started)
        out->progress_ms.store(tul_network_now_ms());
    bool listed = false;
    if (!out->arm_listed) {
        std::lock_guard<std::mutex> arm(out->loop->arm_lock);
        try {
            out->loop->arm.push_back(static_cast<Entry *>(out->entry));
            out->arm_listed = true;
            listed = true;
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "No memory for tx data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        }
    }
    guard.unlock();
    if (listed && !on_loop && !out->loop->write_wake.exchange(true))
        wake(out->loop);
    return true;
}

size_t queued(const tul_network_conn *conn) {
    if (conn == nullptr || conn->out == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(conn->out->lock);
    return conn->out->queued;
}

void set_drain_hook(tul_network_conn *conn, void (*hook)(tul_network_conn *conn)) {
    if (conn != nullptr && conn->out != nullptr)
        conn->out->on_drained = hook;
}

void set_reading(tul_network_conn *conn, bool reading) {
    if (conn == nullptr || conn->out == nullptr)
        return;
    auto *entry = static_cast<Entry *>(conn->out->entry);
    if (entry->reading == reading)
        return;
    entry->reading = reading;
    update_interest(conn->out->loop, *entry);
}

bool post(tul_network_loop *loop, std::function<void()> job) {
    if (loop == nullptr)
        return false;
    bool first;
    {
        std::lock_guard<std::mutex> guard(loop->pending_lock);
        first = loop->jobs.empty();
        try {
            loop->jobs.push_back(std::move(job));
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "No memory for a loop job (%d): %s\n", ENOMEM, strerror(ENOMEM));
            return false;
        }
    }
    // Jobs already listed have woken the loop, which takes the whole list
    // at once: one wake-up for a batch of answers.
    if (first)
        wake(loop);
    return true;
}

void settle(tul_network_conn *conn, bool keep) {
    if (conn == nullptr || conn->out == nullptr)
        return;
    auto *entry = static_cast<Entry *>(conn->out->entry);
    tul_network_loop *loop = conn->out->loop;
    if (!keep) {
        release(loop, *entry, true);
        return;
    }
    settle_entry(loop, *entry);
}

} // namespace tul::net
