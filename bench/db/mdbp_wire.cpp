/*
 * Speaks MDBP over blocking loopback sockets for the raw writers. connect_ready opens a connection
 * and proves it with a probe, and request_ok sends through request and turns a nonzero status into
 * a failure. Nothing here reads frames between requests, so pings are answered only while request
 * waits for its answer. Calls on one client share its socket and buffer and must not overlap.
 */
#include "mdbp_wire.hpp"
#include "workload.hpp"

#include <libmdbp/frame.hpp>
#include <libmdbp/protocol.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace dbbench {

namespace {

constexpr std::uint8_t kPing = 0x00;
constexpr std::uint8_t kPong = 0x01;
// The server pings every second: a read that waits longer than this has
// lost the server.
constexpr timeval kReceiveTimeout{5, 0};

bool closed_by_server(mdbp::ReadResult result) {
    return result == mdbp::ReadResult::closed || result == mdbp::ReadResult::io_error;
}

// A type of its own lets connect_ready retry this case alone; elsewhere it passes as an ordinary
// Failure.
struct ClosedEarly : Failure {
    using Failure::Failure;
};

} // namespace

tul::UniqueFd WireClient::open(std::uint16_t port) {
    tul::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        fail_errno("socket");
    const int on = 1;
    // NODELAY sends small requests at once instead of holding them back for an acknowledgement.
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout, sizeof kReceiveTimeout) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kReceiveTimeout, sizeof kReceiveTimeout) != 0)
        fail_errno("setsockopt");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail_errno("connect to 127.0.0.1:" + std::to_string(port));
    return fd;
}

// A TCP connection alone does not show that the server serves it, so each one must answer a probe
// first. Only an early close is retried; a refused connect fails at once, being outside the try
// block. The deadline is looked at after a failed attempt, so at least one is made.
WireClient WireClient::connect_ready(std::uint16_t port, Clock::time_point deadline) {
    const std::string probe = statement_json("SELECT 1");
    for (;;) {
        WireClient client(open(port));
        try {
            client.request_ok(kLocalStatementRequest, probe, std::chrono::seconds(5));
            return client;
        } catch (const ClosedEarly &) {
            if (Clock::now() >= deadline)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

WireAnswer WireClient::request(std::uint8_t type, const std::string &payload, Clock::duration timeout) {
    if (!mdbp::write_frame(fd_.get(), type, payload)) {
        if (errno == EPIPE || errno == ECONNRESET)
            throw ClosedEarly("the server closed the connection");
        fail_errno("write a request");
    }
    // An answer carries the request's type plus one.
    const std::uint8_t wanted = static_cast<std::uint8_t>(type + 1);
    const auto deadline = Clock::now() + timeout;
    // The deadline is checked only after a frame that is not the answer; a silent server is caught
    // by the socket's receive time-out instead.
    for (;;) {
        mdbp::Header header;
        int err = 0;
        mdbp::ReadResult read = mdbp::read_frame(fd_.get(), mdbp::Side::client, header, buffer_, &err);
        if (closed_by_server(read))
            throw ClosedEarly("the server closed the connection");
        if (read != mdbp::ReadResult::ok)
            fail("no response from the server (read result " + std::to_string(static_cast<int>(read)) + ", " +
                 std::strerror(err) + ")");
        if (header.type == wanted) {
            tul::JsonPtr body = mdbp::parse_payload(buffer_.data(), header.length);
            mdbp::Result result;
            if (!body || !mdbp::decode_result(body.get(), true, result))
                fail("unreadable response: " + std::string(buffer_.data(), header.length));
            return WireAnswer{result.status, result.msg, result.rowid};
        }
        if (header.type == kPing && !mdbp::write_frame(fd_.get(), kPong, {}))
            fail_errno("answer a ping");
        ++pushed_;
        if (Clock::now() >= deadline)
            fail("no response within the time-out");
    }
}

void WireClient::finish() {
    if (!fd_)
        return;
    // Closing with unread data would make TCP reset the connection, so the sending side is shut
    // first and the rest read away. The drain ends at the server's close, at an error or after 200
    // ms of silence, and starts no read after 1 s.
    constexpr timeval kDrainStep{0, 200 * 1000};
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &kDrainStep, sizeof kDrainStep) == 0 &&
        ::shutdown(fd_.get(), SHUT_WR) == 0) {
        char sink[16 * 1024];
        while (Clock::now() < deadline && ::recv(fd_.get(), sink, sizeof sink, 0) > 0) {
        }
    }
    fd_.reset();
}

WireAnswer WireClient::request_ok(std::uint8_t type, const std::string &payload, Clock::duration timeout) {
    WireAnswer answer = request(type, payload, timeout);
    if (answer.status != 0)
        fail("the server answered status " + std::to_string(answer.status) + ": " + answer.msg);
    return answer;
}

} // namespace dbbench
