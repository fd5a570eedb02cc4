#pragma once

// One raw MDBP connection of the benchmark's own, so that many writers can
// run from the threads of one process (the client library keeps one
// connection per process). Frames are read and written with the library's
// framing; whatever the server pushes between a request and its response
// (pings, SQL and meta events of every client's writes) is answered or
// skipped.
#include "bench_util.hpp"

#include <libtul/handles.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace dbbench {

inline constexpr std::uint8_t kTransactionRequest = 0x10;
inline constexpr std::uint8_t kLocalStatementRequest = 0x12;

struct WireAnswer {
    std::int32_t status = 0;
    std::string msg;
    std::int64_t rowid = 0;
};

class WireClient {
  public:
    // Connects and waits until the server has answered one request. A
    // server still freeing the slot of a client that just left closes a
    // new connection at once: that is retried until the deadline.
    static WireClient connect_ready(std::uint16_t port, Clock::time_point deadline);

    WireClient(WireClient &&) = default;
    WireClient &operator=(WireClient &&) = default;
    // Closes without a reset: see finish().
    ~WireClient() { finish(); }

    // Half-closes and reads what the server still pushes until it closes
    // its end too (at most about a second): closing with frames unread
    // would reset the connection, which the server logs as a read error.
    void finish();

    // A request and its response; fails (throws) on a closed connection,
    // a protocol error or no response within the time-out.
    WireAnswer request(std::uint8_t type, const std::string &payload, Clock::duration timeout);
    // As request(), and the status must be 0.
    WireAnswer request_ok(std::uint8_t type, const std::string &payload, Clock::duration timeout);

    // Frames pushed by the server and skipped so far.
    std::uint64_t pushed() const { return pushed_; }

  private:
    explicit WireClient(tul::UniqueFd fd) : fd_(std::move(fd)) {}
    static tul::UniqueFd open(std::uint16_t port);

    tul::UniqueFd fd_;
    std::vector<char> buffer_;
    std::uint64_t pushed_ = 0;
};

} // namespace dbbench
