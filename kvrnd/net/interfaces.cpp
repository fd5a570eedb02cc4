// Interface addresses and broadcast sends on the discovery port.
#include "net/interfaces.h"

#include "datagram/datagram.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr const char *kTag = "KVRND";

std::string dotted(const sockaddr *address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    return text;
}

} // namespace

// An interface with two IPv4 addresses has two entries in the list and gives two targets. All
// texts are copied, so the result does not depend on the list afterwards.
std::vector<BroadcastTarget> broadcast_targets(const ifaddrs *list) {
    std::vector<BroadcastTarget> targets;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null pointer here, so that test must come before
        // the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        // On a point-to-point link the same field holds the peer's address, which would pass for a
        // broadcast address below.
        if ((entry->ifa_flags & IFF_POINTOPOINT) != 0)
            continue;
        const sockaddr *broadcast = entry->ifa_broadaddr;
        if (broadcast == nullptr || broadcast->sa_family != AF_INET ||
            reinterpret_cast<const sockaddr_in *>(broadcast)->sin_addr.s_addr == 0)
            continue;
        targets.push_back({entry->ifa_name != nullptr ? entry->ifa_name : "", dotted(entry->ifa_addr),
                           dotted(broadcast)});
    }
    return targets;
}

bool broadcast_targets_now(std::vector<BroadcastTarget> &targets) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        // errno is copied at once, because the calls that follow may change it.
        const int error = errno;
        tul_log_error(kTag, "Could not get list of network interfaces (%d): %s\n", error, strerror(error));
        return false;
    }
    // The targets must be built before the list is freed. On failure above, `targets` keeps its
    // old content.
    targets = broadcast_targets(list);
    freeifaddrs(list);
    return true;
}

// Each send opens its own socket, which UniqueFd closes on every way out. The socket is not bound,
// so the system picks the source port; replies do not depend on it, as answers are broadcast to
// the discovery port too.
void broadcast_send(const BroadcastTarget &target, const std::string &datagram) {
    tul::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        const int error = errno;
        tul_log_error(kTag, "Could not create writing socket (%d): %s\n", error, strerror(error));
        return;
    }
    const int on = 1;
    // Without this option the system refuses to send to a broadcast address.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        const int error = errno;
        tul_log_error(kTag, "Could not enable broadcast for the writing socket (%d): %s\n", error, strerror(error));
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, target.broadcast.c_str(), &to.sin_addr);
    const ssize_t sent =
        sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent < 0) {
        const int error = errno;
        tul_log_error(kTag, "Could not send datagram to the socket (%d): %s\n", error, strerror(error));
    } else if (static_cast<size_t>(sent) != datagram.size()) {
        tul_log_warning(kTag, "Could only write %dB of %dB\n", static_cast<int>(sent),
                        static_cast<int>(datagram.size()));
    }
}
