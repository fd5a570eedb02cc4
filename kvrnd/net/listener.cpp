// The listening socket of the discovery port and its receive thread.
#include "net/listener.h"

#include "datagram/datagram.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr const char *kTag = "KVRND";

// `message` is used as the format and must take the error number and then its text, as "%d" and
// "%s".
bool option(int fd, int name, const char *message) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, name, &on, sizeof on) == 0)
        return true;
    const int error = errno;
    tul_log_error(kTag, message, error, strerror(error));
    return false;
}

// Returns an empty handle on failure, after logging the step that failed; a socket already opened
// is closed by its handle.
tul::UniqueFd open_socket() {
    tul::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        const int error = errno;
        tul_log_error(kTag, "Could not create listening socket (%d): %s\n", error, strerror(error));
        return fd;
    }
    // SO_REUSEADDR takes effect at bind(), so the options have to be set before it.
    if (!option(fd.get(), SO_BROADCAST, "Could not set listening socket to use broadcast (%d): %s\n") ||
        !option(fd.get(), SO_REUSEADDR, "Could not set listening socket to reuse address (%d): %s\n"))
        return tul::UniqueFd();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound to every local address, so one socket hears the broadcasts of all interfaces.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(kDiscoveryPort);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        tul_log_error(kTag, "Could not bind listening socket (%d): %s\n", error, strerror(error));
        return tul::UniqueFd();
    }
    tul_log_info(kTag, "Listening for UDP broadcast on port %d\n", kDiscoveryPort);
    return fd;
}

// Owns the socket and the handler and never returns. The handler runs between two reads, so while
// it works further datagrams wait in the socket's buffer.
void receive_loop(tul::UniqueFd fd, DatagramHandler handler) {
    char buffer[kDatagramMax + 1];
    for (;;) {
        // At most 1000 bytes are read, which leaves the last byte of the buffer for the NUL below.
        // The rest of a longer datagram is discarded by the system, and a JSON object cut that way
        // fails to parse.
        const ssize_t received = recv(fd.get(), buffer, kDatagramMax, 0);
        if (received < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            tul_log_error(kTag, "Could not receive datagrams (%d): %s\n", error, strerror(error));
            // The old descriptor is closed before the first attempt to open a new one, so it is
            // not held during the retries.
            fd.reset();
            // A socket that cannot be opened again is retried, not spun on.
            while (!(fd = open_socket()))
                std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        buffer[received] = '\0';
        // A length of 0 is an empty datagram and not the end of a stream; it is passed on, and the
        // parser refuses it.
        handler(std::string_view(buffer, static_cast<size_t>(received)));
    }
}

} // namespace

// The socket is opened on the caller's thread so that a failure can still stop the start-up. The
// thread is never joined, so whatever the handler refers to must live as long as the process.
bool listener_start(DatagramHandler handler) {
    tul::UniqueFd fd = open_socket();
    if (!fd)
        return false;
    try {
        std::thread(receive_loop, std::move(fd), std::move(handler)).detach();
    } catch (const std::system_error &) {
        tul_log_error(kTag, "Could not start the receive thread\n");
        return false;
    }
    return true;
}
