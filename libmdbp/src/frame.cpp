// MDBP frames: header, type codes and the JSON body, read from a stream
// whose buffer grows only with bytes that really arrive.
#include <libmdbp/frame.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <sys/socket.h>
#include <sys/uio.h>

namespace mdbp {

void encode_header(std::uint8_t type, std::uint32_t length, std::uint8_t out[kHeaderSize]) {
    out[0] = kVersion;
    // The length goes out least significant byte first whatever the host's byte order: 300 (0x12C)
    // becomes 2C 01 00 00.
    out[1] = type;
    out[2] = static_cast<std::uint8_t>(length);
    out[3] = static_cast<std::uint8_t>(length >> 8);
    out[4] = static_cast<std::uint8_t>(length >> 16);
    out[5] = static_cast<std::uint8_t>(length >> 24);
}

bool known_type(std::uint8_t type, Side receiver) {
    switch (type) {
    case 0x00:
    case 0x01:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
        return true;
    default:
        break;
    }
    if (type >= 0x30 && type <= 0x37)
        return true;
    return receiver == Side::client && type >= 0x40 && type <= 0x42;
}

HeaderError decode_header(const std::uint8_t in[kHeaderSize], Side receiver, Header &header) {
    header.version = in[0];
    header.type = in[1];
    // Length stays 0 on every error return, so a caller that inspects the header after a failure
    // does not see a size that was refused.
    header.length = 0;
    if (in[0] != kVersion)
        return HeaderError::version;
    if (!known_type(in[1], receiver))
        return HeaderError::type;
    // Each byte is widened before its shift; left as a promoted int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    std::uint32_t length = static_cast<std::uint32_t>(in[2]) | (static_cast<std::uint32_t>(in[3]) << 8) |
                           (static_cast<std::uint32_t>(in[4]) << 16) | (static_cast<std::uint32_t>(in[5]) << 24);
    if (length == kTooLong)
        return HeaderError::too_long;
    header.length = length;
    return HeaderError::none;
}

const char *packet_name(std::uint8_t type) {
    switch (type) {
    case 0x00: return "ping";
    case 0x01: return "pong";
    case 0x10: return "transaction request";
    case 0x11: return "transaction response";
    case 0x12: return "local statement request";
    case 0x13: return "local statement response";
    case 0x20: return "log insert request";
    case 0x21: return "log insert response";
    case 0x22: return "log delete request";
    case 0x23: return "log delete response";
    case 0x30: return "member status request";
    case 0x31: return "member status response";
    case 0x32: return "member insert request";
    case 0x33: return "member insert response";
    case 0x34: return "member delete request";
    case 0x35: return "member delete response";
    case 0x36: return "member update request";
    case 0x37: return "member update response";
    case 0x40: return "SQL database event";
    case 0x41: return "LOG insert event";
    case 0x42: return "meta event";
    default: return "Unknown";
    }
}

std::optional<std::uint8_t> response_for(std::uint8_t request) {
    switch (request) {
    case 0x10:
    case 0x12:
    case 0x20:
    case 0x22:
    case 0x30:
    case 0x32:
    case 0x34:
    case 0x36:
        // Every request listed above is even and its response is the next code, so 0x30 gives
        // 0x31.
        return static_cast<std::uint8_t>(request + 1);
    default:
        return std::nullopt;
    }
}

tul::JsonPtr parse_payload(const char *text, std::size_t length) {
    // json-c takes the length as an int, so longer texts are refused before the cast below.
    if (!text || length == 0 || length > static_cast<std::size_t>(INT32_MAX))
        return nullptr;
    std::unique_ptr<json_tokener, void (*)(json_tokener *)> tokener(json_tokener_new(), json_tokener_free);
    if (!tokener)
        return nullptr;
    tul::JsonPtr value(json_tokener_parse_ex(tokener.get(), text, static_cast<int>(length)));
    // A JSON null is refused here too, because json-c represents it as no object.
    if (!value || json_tokener_get_error(tokener.get()) != json_tokener_success)
        return nullptr;
    // Exactly one value: only whitespace may follow it.
    for (std::size_t i = json_tokener_get_parse_end(tokener.get()); i < length; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
            return nullptr;
    return value;
}

namespace {

using Steady = std::chrono::steady_clock;
// Every restarted recv gets the socket's full time-out again, so frequent signals could stretch a
// read without end; this bounds the retries, counted from the start of read_exact.
constexpr auto kInterruptBudget = std::chrono::milliseconds(5000);

ReadResult read_exact(int fd, char *out, std::size_t size, int *err) {
    const auto begin = Steady::now();
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // The peer closed its side, possibly after part of the data; err is left untouched because
        // errno says nothing here.
        if (n == 0)
            return ReadResult::closed;
        if (errno == EINTR && Steady::now() - begin < kInterruptBudget)
            continue;
        if (err)
            *err = errno;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadResult::timeout : ReadResult::io_error;
    }
    return ReadResult::ok;
}

} // namespace

ReadResult read_frame(int fd, Side receiver, Header &header, std::vector<char> &buffer, int *err) {
    std::uint8_t raw[kHeaderSize];
    ReadResult result = read_exact(fd, reinterpret_cast<char *>(raw), kHeaderSize, err);
    if (result != ReadResult::ok)
        return result;
    if (decode_header(raw, receiver, header) != HeaderError::none)
        return ReadResult::protocol_error;
    // Pings and pongs carry no payload towards the client; a server-side reader accepts one and
    // reads it like any other.
    if (receiver == Side::client && header.type <= 0x01 && header.length != 0)
        return ReadResult::protocol_error;
    // The buffer grows with the bytes that actually arrive, so a header
    // announcing gigabytes costs nothing until the peer really sends them.
    constexpr std::size_t kStep = 64 * 1024;
    const std::size_t length = header.length;
    std::size_t done = 0;
    try {
        while (done < length) {
            // Each round reads at least 64 KiB more, then doubles: a length of 200000 is read up
            // to 65536, 131072 and 200000. The extra byte in the resize is for the terminator.
            std::size_t target = std::min(length, std::max(done * 2, done + kStep));
            if (buffer.size() < target + 1)
                buffer.resize(target + 1);
            result = read_exact(fd, buffer.data() + done, target - done, err);
            if (result != ReadResult::ok)
                return result;
            done = target;
        }
        // With a zero length the loop never runs, so a fresh buffer still needs one byte for the
        // terminator.
        if (buffer.empty())
            buffer.resize(1);
    } catch (const std::bad_alloc &) {
        // Swapping with an empty vector gives the memory back, which clear() would not do.
        std::vector<char>().swap(buffer);
        return ReadResult::no_memory;
    }
    buffer[length] = '\0';
    return ReadResult::ok;
}

bool write_frame(int fd, std::uint8_t type, std::string_view payload) {
    if (payload.size() >= kTooLong) {
        errno = EMSGSIZE;
        return false;
    }
    std::uint8_t header[kHeaderSize];
    encode_header(type, static_cast<std::uint32_t>(payload.size()), header);
    iovec parts[2] = {{header, kHeaderSize}, {const_cast<char *>(payload.data()), payload.size()}};
    std::size_t total = kHeaderSize + payload.size();
    std::size_t sent = 0;
    while (sent < total) {
        iovec rest[2];
        int count = 0;
        // Finds where to resume after a short write. With 10 payload bytes and 8 sent, the 6
        // header bytes are used up and the payload continues at offset 2 with 8 bytes left. An
        // empty payload is skipped, leaving only the header.
        std::size_t skip = sent;
        for (const iovec &part : parts) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            rest[count].iov_base = static_cast<char *>(part.iov_base) + skip;
            rest[count].iov_len = part.iov_len - skip;
            skip = 0;
            ++count;
        }
        msghdr message{};
        message.msg_iov = rest;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that would end
        // the process.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace mdbp
