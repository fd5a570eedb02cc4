#include "server.h"

#include "connection.h"

#include <libtul/log.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace aliasproxy {
namespace {

constexpr const char *kTag = "NETWORK";
std::atomic<unsigned> clients{0};

} // namespace

bool server_run(uint16_t port, unsigned max_clients) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        tul_log_error(kTag, "Could not create the server socket (%d): %s\n", errno, strerror(errno));
        return false;
    }
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        tul_log_error(kTag, "Could not bind to port %u (%d): %s\n", port, errno, strerror(errno));
        close(listener);
        return false;
    }
    if (listen(listener, 128) != 0) {
        tul_log_error(kTag, "Could not listen on port %u (%d): %s\n", port, errno, strerror(errno));
        close(listener);
        return false;
    }
    tul_log_info(kTag, "Started listening for incoming connections on port %u\n", port);
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR)
                tul_log_error(kTag, "Could not accept new client connection (%d): %s\n", errno, strerror(errno));
            continue;
        }
        if (clients.fetch_add(1) >= max_clients) {
            clients.fetch_sub(1);
            tul_log_warning(kTag, "Refusing a client: %u clients are being served\n", max_clients);
            close(fd);
            continue;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        try {
            std::thread([fd] {
                serve_connection(fd);
                clients.fetch_sub(1);
            }).detach();
        } catch (const std::exception &) {
            clients.fetch_sub(1);
            tul_log_error(kTag, "Could not start the thread for the new client (%d): %s\n", EAGAIN, strerror(EAGAIN));
            close(fd);
        }
    }
}

} // namespace aliasproxy
