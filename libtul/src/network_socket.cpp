// Listening sockets and the blocking-by-waiting writes of the network layer.
#include "network_internal.h"

#include <libtul/handles.hpp>

#include <libtul/log.h>
#include <libtul/network.h>
#include <libtul/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kTag = "NETWORK";
constexpr int kBacklog = 128;

// Atomic because the setter can run while a write on another thread reads it. The setter stores
// nothing below 1, so the value stays positive.
std::atomic<int64_t> g_write_timeout_ms{5000};

bool set_int_option(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Copies errno first, because the logging call may change it. Call it right after the failing
// system call, with a format that takes an int and then a string.
void log_errno(const char *format) {
    int error = errno;
    tul_log_error(kTag, format, error, strerror(error));
}

} // namespace

namespace tul::net {

// A peer that stops reading gets the write time-out to make progress;
// every byte it takes starts the wait again, so a slow reader is served.
bool write_all(int fd, struct iovec *iov, int count) {
    // Assumed until sendmsg answers ENOTSOCK; from then on this call uses writev, which also takes
    // pipes and files.
    bool socket = true;
    // Zero means that no wait is running; the first refused write after progress sets a real
    // deadline.
    int64_t deadline = 0;
    while (count > 0) {
        if (iov[0].iov_len == 0) {
            ++iov;
            --count;
            continue;
        }
        ssize_t written;
        if (socket) {
            struct msghdr message {};
            message.msg_iov = iov;
            message.msg_iovlen = static_cast<size_t>(count);
            // No SIGPIPE even where the process did not ignore it.
            written = sendmsg(fd, &message, MSG_NOSIGNAL);
            if (written < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            written = writev(fd, iov, count);
        }
        if (written >= 0) {
            deadline = 0;
            auto left = static_cast<size_t>(written);
            // With entries of 10 and 20 bytes and 15 written, the first entry is dropped, left
            // becomes 5, and the second then starts 5 bytes further on with 15 to go.
            while (count > 0 && left >= iov[0].iov_len) {
                left -= iov[0].iov_len;
                ++iov;
                --count;
            }
            if (count > 0) {
                iov[0].iov_base = static_cast<char *>(iov[0].iov_base) + left;
                iov[0].iov_len -= left;
            }
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int64_t now = tul_network_now_ms();
            if (deadline == 0)
                deadline = now + g_write_timeout_ms.load(std::memory_order_relaxed);
            if (now >= deadline) {
                tul_log_error(kTag, "Write error (%d): %s\n", ETIMEDOUT, strerror(ETIMEDOUT));
                // What the peer did not take is dropped when the socket is
                // closed, instead of holding the send queue for minutes.
                struct linger drop {
                    1, 0
                };
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
                return false;
            }
            // Sleeps for the rest of the deadline, not a full time-out. When poll runs out or is
            // interrupted, the loop tries the write once more, and the check above ends it if the
            // descriptor still refuses.
            struct pollfd wait {
                fd, POLLOUT, 0
            };
            if (poll(&wait, 1, static_cast<int>(deadline - now)) < 0 && errno != EINTR) {
                log_errno("Write error (%d): %s\n");
                return false;
            }
            continue;
        }
        // The peer has closed its end, an ordinary event for a server, so it fails without a log
        // line.
        if (errno == EPIPE)
            return false;
        log_errno("Write error (%d): %s\n");
        return false;
    }
    return true;
}

} // namespace tul::net

extern "C" {

namespace {

int new_server_socket(uint16_t port, bool nonblocking, bool loopback) {
    tul::UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        log_errno("Could not create socket (%d): %s\n");
        return -1;
    }
    if (!set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) {
        log_errno("Could not apply SO_REUSEADDR (%d): %s\n");
        return -1;
    }
    if (!set_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1)) {
        log_errno("Could not apply TCP_NODELAY (%d): %s\n");
        return -1;
    }
    // IPv4 clients arrive as mapped addresses whatever the system default.
    set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (nonblocking && !tul_type_set_fd_nonblocking(fd.get())) {
        log_errno("Could not apply ansyc I/O (%d): %s\n");
        return -1;
    }
    struct sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    if (loopback) {
        // ::ffff:127.0.0.1 on a dual-stack socket: IPv4 loopback clients only.
        address.sin6_addr.s6_addr[10] = 0xff;
        address.sin6_addr.s6_addr[11] = 0xff;
        address.sin6_addr.s6_addr[12] = 127;
        address.sin6_addr.s6_addr[15] = 1;
    }
    address.sin6_port = htons(port);
    if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        log_errno("Could not bind server socket (%d): %s\n");
        return -1;
    }
    if (listen(fd.get(), kBacklog) != 0) {
        log_errno("Could not listen for clients (%d): %s\n");
        return -1;
    }
    return fd.release();
}

} // namespace

int tul_network_new_server_socket(uint16_t port, bool nonblocking) {
    return new_server_socket(port, nonblocking, false);
}

int tul_network_new_loopback_server_socket(uint16_t port, bool nonblocking) {
    return new_server_socket(port, nonblocking, true);
}

// A length of zero succeeds before the other arguments are looked at, so a null pointer or a
// negative descriptor fails only when there are bytes to send.
bool tul_network_fd_write(int fd, const void *bytes, size_t len) {
    if (len == 0)
        return true;
    if (bytes == nullptr || fd < 0)
        return false;
    // The cast only satisfies the iovec type: the bytes are read, and write_all moves the pointer
    // in this local entry.
    struct iovec one {
        const_cast<void *>(bytes), len
    };
    return tul::net::write_all(fd, &one, 1);
}

bool tul_network_conn_write(tul_network_conn *conn, const void *bytes, size_t len) {
    return conn != nullptr && tul_network_fd_write(conn->fd, bytes, len);
}

// Takes ownership of bytes, which must come from malloc, and frees them even when the write fails
// or conn is null.
bool tul_network_conn_write_and_free(tul_network_conn *conn, void *bytes, size_t len) {
    bool written = tul_network_conn_write(conn, bytes, len);
    free(bytes);
    return written;
}

// Only marks the connection; the descriptor is not closed here.
void tul_network_conn_close(tul_network_conn *conn) {
    if (conn != nullptr)
        conn->closing = 1;
}

// Zero and negative values become 1. A wait already under way keeps the deadline it computed
// earlier.
void tul_network_set_write_timeout_ms(int64_t ms) { g_write_timeout_ms.store(ms > 0 ? ms : 1); }

int64_t tul_network_get_write_timeout_ms(void) { return g_write_timeout_ms.load(); }

// Monotonic, so changes to the wall clock do not shift deadlines. Only differences between two
// readings mean anything.
int64_t tul_network_now_ms(void) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // extern "C"
