#pragma once

// A stand-in for the database daemon on a loopback socket: the test plays
// its side of the conversation frame by frame, writing and reading frames
// byte by byte as the protocol lays them out, so it shares no code with the
// library's codec. Replies are whatever the test crafts, faults included.
#include <libtul/handles.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mdbp_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes frame(std::uint8_t type, const std::string &payload) {
    std::size_t n = payload.size();
    Bytes out{0x01, type, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>((n >> 8) & 0xFF),
              static_cast<std::uint8_t>((n >> 16) & 0xFF), static_cast<std::uint8_t>((n >> 24) & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct Frame {
    std::uint8_t type = 0;
    std::string payload;
};

inline bool json_equal(const std::string &got, const char *want) {
    tul::JsonPtr a(json_tokener_parse(got.c_str()));
    tul::JsonPtr b(json_tokener_parse(want));
    return a && b && json_object_equal(a.get(), b.get());
}

class Responder {
  public:
    explicit Responder(std::uint16_t port = 0) { listen_on(port); }

    // A new listener on the port (0: any free one); false when it cannot
    // be had.
    bool listen_on(std::uint16_t port) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 4) != 0) {
            listener_.reset();
            return false;
        }
        socklen_t length = sizeof address;
        getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        return true;
    }
    void stop_listening() { listener_.reset(); }

    std::uint16_t port() const { return port_; }

    bool accept(std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (!listener_ || ::poll(&p, 1, static_cast<int>(within.count())) != 1)
            return false;
        conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(conn_);
    }

    void drop() { conn_.reset(); }

    bool send(const Bytes &bytes) {
        return ::send(conn_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool send(std::uint8_t type, const std::string &payload) { return send(frame(type, payload)); }

    // The next frame that is not a pong.
    std::optional<Frame> read(std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
        for (;;) {
            std::uint8_t head[6];
            if (!read_exact(head, 6, within) || head[0] != 0x01)
                return std::nullopt;
            std::uint32_t length = head[2] | head[3] << 8 | head[4] << 16 | static_cast<std::uint32_t>(head[5]) << 24;
            Frame f;
            f.type = head[1];
            f.payload.resize(length);
            if (length && !read_exact(reinterpret_cast<std::uint8_t *>(f.payload.data()), length, within))
                return std::nullopt;
            if (f.type != 0x01)
                return f;
        }
    }

    // True when nothing but pongs arrives within the time.
    bool quiet_for(std::chrono::milliseconds time) { return !read(time); }

    // True when the client closed its end (a reset when it left bytes unread).
    bool closed_by_client(std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
        pollfd p{conn_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1)
            return false;
        char c;
        ssize_t n = ::recv(conn_.get(), &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    bool read_exact(std::uint8_t *out, std::size_t n, std::chrono::milliseconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        for (std::size_t done = 0; done < n;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{conn_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return false;
            ssize_t got = ::recv(conn_.get(), out + done, n - done, 0);
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

  private:
    tul::UniqueFd listener_;
    tul::UniqueFd conn_;
    std::uint16_t port_ = 0;
};

} // namespace mdbp_test
