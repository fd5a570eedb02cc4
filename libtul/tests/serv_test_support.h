/*
 * Helpers that let tests look at a server from outside: what it logged, what it wrote to a socket,
 * and what those bytes mean as HTTP answers or WebSocket frames. A test usually sends bytes into
 * one end of a Pair, collects the reply with drain() or read_exactly(), and hands it to
 * parse_responses() or take_frame(). client_frame() and topic_message() build the bytes for the
 * opposite direction.
 */
#pragma once

// Shared by the network, HTTP and WebSocket tests: a log file to read back,
// socket pairs, and readers for HTTP answers and WebSocket frames.
#include <libtul/log.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <strings.h>
#include <algorithm>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace serv_test {

using namespace std::chrono_literals;

// The logger writes into a file of its own for the life of the object.
class LogCapture {
  public:
    LogCapture() {
        // Has to be a writable array, because mkstemp puts the final name in place of the X
        // characters.
        char path[] = "/tmp/tul-serv-log-XXXXXX";
        int fd = mkstemp(path);
        // Only the name is needed from here on, since the logger is given the path.
        if (fd >= 0)
            close(fd);
        path_ = path;
        tul_log_setup("D", path_.c_str());
    }
    ~LogCapture() {
        // The logger leaves the file before it is deleted. It goes to stdout whatever was set
        // before, so captures must not be nested.
        tul_log_setup("D", "stdout");
        unlink(path_.c_str());
    }
    std::string text() const {
        // Flushes every open output stream, so log lines still in a buffer are in the file before
        // it is read.
        fflush(nullptr);
        std::ifstream in(path_, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    size_t count(const std::string &needle) const {
        const std::string all = text();
        size_t n = 0;
        // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

  private:
    std::string path_;
};

// Both ends of a stream socket pair, closed at the end unless taken.
struct Pair {
    // The value -1 means there is nothing to close. A test that hands an end to another owner sets
    // it to -1.
    int near = -1; // the side under test
    int far = -1; // the peer
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            near = fds[0];
            far = fds[1];
        }
    }
    ~Pair() {
        if (near >= 0)
            close(near);
        if (far >= 0)
            close(far);
    }
    // A copy would close the same descriptors a second time.
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

// What has arrived on fd within the wait (no wait: only what is there).
inline std::string drain(int fd, std::chrono::milliseconds wait = 0ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        struct pollfd p {
            fd, POLLIN, 0
        };
        // The wait applies only until the first bytes arrive. After that the call returns as soon
        // as the socket is empty, so a later part of a reply needs another call.
        int timeout = out.empty() && left.count() > 0 ? static_cast<int>(left.count()) : 0;
        if (poll(&p, 1, timeout) <= 0 || !(p.revents & POLLIN))
            return out;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Covers a closed peer as well as an error; what was collected so far is still returned.
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Reads exactly n bytes, or fewer when the deadline passes or the peer closes.
inline std::string read_exactly(int fd, size_t n, std::chrono::milliseconds wait = 5000ms) {
    std::string out;
    // One deadline for the whole read, not a new one for each part.
    auto end = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p {
            fd, POLLIN, 0
        };
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[65536];
        // Asks for no more than is missing, so bytes beyond n stay in the socket for the next
        // call.
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

struct Response {
    // Remains 0 in a Response that was never filled from an answer.
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string &name) const {
        // Returns the first match, ignoring case. A missing header and an empty one both give "",
        // so header_count() is needed to tell them apart.
        for (const auto &[n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0)
                return v;
        return "";
    }
    size_t header_count(const std::string &name) const {
        size_t n = 0;
        for (const auto &pair : headers)
            n += strcasecmp(pair.first.c_str(), name.c_str()) == 0;
        return n;
    }
};

// Splits a byte stream into answers; a HEAD answer (head_only) has no body.
inline std::vector<Response> parse_responses(std::string data, bool head_only = false) {
    std::vector<Response> out;
    while (!data.empty()) {
        size_t end = data.find("\r\n\r\n");
        // An incomplete head ends the parsing and its bytes are dropped, so an unfinished answer
        // shows up as a missing one.
        if (end == std::string::npos)
            break;
        Response r;
        std::istringstream head(data.substr(0, end));
        std::string line;
        std::getline(head, line);
        // In "HTTP/1.1 200 OK" the status code starts at index 9.
        r.status = std::atoi(line.substr(9, 3).c_str());
        while (std::getline(head, line)) {
            // getline splits at the line feed and leaves the carriage return behind.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            size_t colon = line.find(':');
            // Skips the colon and the one space after it.
            if (colon != std::string::npos)
                r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        data.erase(0, end + 4);
        // Without a Content-Length this is 0, so an answer such as a 101 has an empty body.
        size_t length = head_only ? 0 : std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
        r.body = data.substr(0, length);
        data.erase(0, std::min(length, data.size()));
        out.push_back(std::move(r));
    }
    return out;
}

struct Frame {
    bool fin = false;
    int opcode = -1;
    std::string payload;
    // Shows which length form was used: 2, 4 or 10 bytes.
    size_t header_len = 0;
};

// Server frames (never masked) from the front of data, which loses them.
inline std::optional<Frame> take_frame(std::string &data) {
    // Every early return leaves data as it was, so the caller can append more bytes and try again.
    if (data.size() < 2)
        return std::nullopt;
    Frame f;
    auto b = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
    f.fin = b(0) & 0x80;
    f.opcode = b(0) & 0x0f;
    // Values up to 125 are the length itself; 126 and 127 announce a length in the next 2 or 8
    // bytes, high byte first.
    uint64_t len = b(1) & 0x7f;
    size_t at = 2;
    if (len == 126) {
        if (data.size() < 4)
            return std::nullopt;
        len = static_cast<uint64_t>(b(2)) << 8 | b(3);
        at = 4;
    } else if (len == 127) {
        if (data.size() < 10)
            return std::nullopt;
        len = 0;
        for (size_t i = 0; i < 8; ++i)
            len = len << 8 | b(2 + i);
        at = 10;
    }
    if (data.size() < at + len)
        return std::nullopt;
    f.header_len = at;
    f.payload = data.substr(at, static_cast<size_t>(len));
    data.erase(0, at + static_cast<size_t>(len));
    return f;
}

// A client frame, masked with a fixed key unless mask is false.
inline std::string client_frame(int opcode, const std::string &payload, bool fin = true, bool mask = true) {
    std::string out;
    // The top bit marks the last fragment, so a final frame with opcode 1 starts with 0x81.
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const uint8_t m = mask ? 0x80 : 0;
    const size_t len = payload.size();
    // Uses the shortest form that fits. A masked payload of 200 bytes gets 0xFE, 0x00, 0xC8.
    if (len < 126) {
        out += static_cast<char>(m | len);
    } else if (len < 65536) {
        out += static_cast<char>(m | 126);
        out += static_cast<char>(len >> 8);
        out += static_cast<char>(len & 0xff);
    } else {
        out += static_cast<char>(m | 127);
        for (int i = 7; i >= 0; --i)
            out += static_cast<char>((static_cast<uint64_t>(len) >> (8 * i)) & 0xff);
    }
    if (!mask)
        return out + payload;
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.append(reinterpret_cast<const char *>(key), 4);
    // The key repeats every four bytes; applying it again gives back the payload.
    for (size_t i = 0; i < len; ++i)
        out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

// One byte each for method and result, then the topic length in two bytes, high byte first. The
// payload has no length of its own and runs to the end of the message.
inline std::string topic_message(int method, int result, const std::string &topic, const std::string &payload = "") {
    std::string out;
    out += static_cast<char>(method);
    out += static_cast<char>(result);
    out += static_cast<char>(topic.size() >> 8);
    out += static_cast<char>(topic.size() & 0xff);
    return out + topic + payload;
}

template <typename F> bool eventually(F condition, std::chrono::milliseconds deadline = 5000ms) {
    auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so it runs at least once even with a deadline of
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace serv_test
