/*
 * Builds generic netlink requests, sends them over a transport and takes the replies apart. A
 * request grows attribute by attribute in NlRequest, gets its length, sequence and port in
 * finish(), and goes to nl_exchange(), which sends it and reads datagrams until the answer is
 * complete. nl_messages() cuts each datagram into messages and nl_attrs() a message into
 * attributes; neither copies payloads, so their results are valid only as long as the buffer. The
 * two transports, a kernel socket and recorded files, look the same to nl_exchange(); the socket
 * one has to be open before it can send.
 */
#include "netlink.h"

#include "system/platform.h"

#include <libtul/log.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#ifndef NETLINK_CAP_ACK
#define NETLINK_CAP_ACK 10
#endif

namespace netman {
namespace {

constexpr const char *kTag = "WLAN";
constexpr std::size_t kMaxDatagram = 64 * 1024;
constexpr std::size_t kGenlHeader = 4;

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Copies the bytes because payloads need not be aligned for T; the caller checks that sizeof(T)
// bytes are there.
template <typename T> T read_as(const uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

} // namespace

// A payload too short for the type reads as 0, which the caller cannot tell from a real 0.
uint32_t NlAttr::u32() const { return len >= 4 ? read_as<uint32_t>(data) : 0; }
uint16_t NlAttr::u16() const { return len >= 2 ? read_as<uint16_t>(data) : 0; }
uint8_t NlAttr::u8() const { return len >= 1 ? data[0] : 0; }

std::map<uint16_t, NlAttr> nl_attrs(const uint8_t *data, std::size_t len) {
    std::map<uint16_t, NlAttr> attrs;
    std::size_t at = 0;
    while (data != nullptr && at + 4 <= len) {
        const uint16_t size = read_as<uint16_t>(data + at);
        const uint16_t type = read_as<uint16_t>(data + at + 2) & NLA_TYPE_MASK;
        // A size below 4 could not even hold the header, and 0 would keep the loop on the same
        // spot for ever.
        if (size < 4 || at + size > len)
            break;
        // emplace() keeps the first attribute of a type; a repeated one is ignored.
        attrs.emplace(type, NlAttr{type, data + at + 4, static_cast<std::size_t>(size - 4)});
        at += align4(size);
    }
    return attrs;
}

bool nl_messages(const uint8_t *data, std::size_t len, std::vector<NlMessage> &out) {
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= len) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof header);
        // Messages before the bad one are already in out when this fails, and out is not cleared
        // at the start either.
        if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > len)
            return false;
        NlMessage message{header.nlmsg_type, header.nlmsg_flags, header.nlmsg_seq, 0, 0, nullptr, 0};
        const uint8_t *payload = data + at + sizeof header;
        const std::size_t payload_len = header.nlmsg_len - sizeof header;
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (payload_len < 4)
                return false;
            message.error = read_as<int32_t>(payload);
        } else if (header.nlmsg_type >= NLMSG_MIN_TYPE) {
            // Lower types, such as NLMSG_DONE, have no generic header; their command stays 0 and
            // their attributes null.
            if (payload_len < kGenlHeader)
                return false;
            message.cmd = payload[0];
            message.attrs = payload + kGenlHeader;
            message.attrs_len = payload_len - kGenlHeader;
        }
        out.push_back(message);
        at += align4(header.nlmsg_len);
    }
    return true;
}

NlRequest::NlRequest(uint16_t family, uint16_t flags, uint8_t cmd) {
    bytes_.resize(sizeof(nlmsghdr) + kGenlHeader);
    nlmsghdr header{};
    header.nlmsg_type = family;
    header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    std::memcpy(bytes_.data(), &header, sizeof header);
    bytes_[sizeof header] = cmd;
    bytes_[sizeof header + 1] = 1; // version
}

void NlRequest::put(uint16_t type, const void *data, std::size_t len) {
    // The size field leaves the padding out: 6 bytes of data give size 10 and take up 12. Being 16
    // bits wide, it limits the data to 65531 bytes.
    const uint16_t size = static_cast<uint16_t>(4 + len);
    const std::size_t at = bytes_.size();
    bytes_.resize(at + align4(size), 0);
    std::memcpy(bytes_.data() + at, &size, 2);
    std::memcpy(bytes_.data() + at + 2, &type, 2);
    if (len > 0)
        std::memcpy(bytes_.data() + at + 4, data, len);
}

void NlRequest::put_u32(uint16_t type, uint32_t value) { put(type, &value, sizeof value); }

void NlRequest::put_string(uint16_t type, std::string_view text) {
    // A string_view need not end in a NUL, so a copy supplies the one that is sent with the text.
    std::string terminated(text);
    put(type, terminated.c_str(), terminated.size() + 1);
}

void NlRequest::put_nested_empty(uint16_t type) {
    uint8_t inner[4] = {4, 0, 1, 0};
    put(static_cast<uint16_t>(type | NLA_F_NESTED), inner, sizeof inner);
}

// Returns a copy and leaves the attributes as they are, so the same request can be finished again
// with another sequence number.
std::vector<uint8_t> NlRequest::finish(uint32_t seq, uint32_t port) {
    nlmsghdr header;
    std::memcpy(&header, bytes_.data(), sizeof header);
    header.nlmsg_len = static_cast<uint32_t>(bytes_.size());
    header.nlmsg_seq = seq;
    header.nlmsg_pid = port;
    std::memcpy(bytes_.data(), &header, sizeof header);
    return bytes_;
}

bool nl_exchange(NlTransport &transport, const std::vector<uint8_t> &request, uint32_t seq,
                 const std::function<void(const NlMessage &)> &on_message) {
    if (!transport.send(request))
        return false;
    nlmsghdr header;
    std::memcpy(&header, request.data(), sizeof header);
    // NLM_F_DUMP is made of two bits, so both have to be set; one of them alone is not a dump.
    const bool dump = (header.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    // A bounded number of datagrams: a peer that never ends is cut off.
    for (int datagrams = 0; datagrams < 4096; ++datagrams) {
        std::vector<uint8_t> datagram;
        if (!transport.receive(datagram))
            return false;
        std::vector<NlMessage> messages;
        if (!nl_messages(datagram.data(), datagram.size(), messages))
            return false;
        for (const NlMessage &message : messages) {
            // Skips late replies to an earlier request, such as one that timed out.
            if (message.seq != seq)
                continue;
            if (message.type == NLMSG_DONE)
                return true;
            if (message.type == NLMSG_ERROR) {
                if (message.error != 0)
                    return false;
                // An ack ends a plain request, but in a dump the data goes on until NLMSG_DONE. A
                // plain request whose answer brings neither is read on until receive() fails, so
                // it should ask for an ack.
                if (!dump)
                    return true;
                continue;
            }
            // The message points into the local datagram, so on_message has to copy what it wants
            // to keep.
            on_message(message);
        }
    }
    return false;
}

namespace {

class SocketTransport final : public NlTransport {
  public:
    ~SocketTransport() override { close(); }
    bool open() override {
        close();
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
        if (fd_ < 0) {
            tul_log_error(kTag, "Could not open the netlink socket (%d): %s\n", errno, strerror(errno));
            return false;
        }
        int size = 8192, one = 1;
        // Five seconds without a datagram make recv() fail, which is what stops nl_exchange() from
        // hanging when no answer comes.
        timeval timeout{5, 0};
        sockaddr_nl local{};
        // nl_pid stays 0, so bind() lets the kernel choose the port, and getsockname() then reads
        // it back for port().
        local.nl_family = AF_NETLINK;
        socklen_t local_len = sizeof local;
        if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one) != 0 ||
            bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &local_len) != 0) {
            tul_log_error(kTag, "Could not set up the netlink socket (%d): %s\n", errno, strerror(errno));
            close();
            return false;
        }
        port_ = local.nl_pid;
        return true;
    }
    void close() override {
        if (fd_ >= 0)
            ::close(fd_);
        // Marks the socket as closed, so a second close(), by open() or the destructor, does
        // nothing.
        fd_ = -1;
    }
    uint32_t port() const override { return port_; }
    bool send(const std::vector<uint8_t> &request) override {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return fd_ >= 0 && sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
                                  sizeof kernel) == static_cast<ssize_t>(request.size());
    }
    bool receive(std::vector<uint8_t> &datagram) override {
        datagram.resize(kMaxDatagram);
        const ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
        if (n <= 0)
            return false;
        datagram.resize(static_cast<std::size_t>(n));
        return true;
    }

  private:
    int fd_ = -1;
    uint32_t port_ = 0;
};

// Answers from recorded files, read again for every request so that a test
// can change what the next scan finds.
class ReplayTransport final : public NlTransport {
  public:
    explicit ReplayTransport(std::string dir) : dir_(std::move(dir)) {}
    bool open() override { return true; }
    void close() override { pending_.clear(); }
    uint32_t port() const override { return 4242; }
    bool send(const std::vector<uint8_t> &request) override {
        nlmsghdr header;
        if (request.size() < sizeof header + kGenlHeader)
            return false;
        std::memcpy(&header, request.data(), sizeof header);
        const uint8_t cmd = request[sizeof header];
        // The controller is told by message type first, because command numbers have a meaning
        // only within their family.
        std::string name;
        if (header.nlmsg_type == GENL_ID_CTRL)
            name = "family";
        else if (cmd == NL80211_CMD_GET_INTERFACE)
            name = "interfaces";
        else if (cmd == NL80211_CMD_GET_STATION)
            name = "stations";
        else if (cmd == NL80211_CMD_TRIGGER_SCAN)
            name = "trigger";
        else if (cmd == NL80211_CMD_GET_SCAN)
            name = "scan";
        std::vector<uint8_t> answer;
        const std::string text = read_small_file(dir_ + "/" + name, kMaxDatagram);
        answer.assign(text.begin(), text.end());
        // Every recorded message gets the request's sequence number.
        std::size_t at = 0;
        while (at + sizeof(nlmsghdr) <= answer.size()) {
            nlmsghdr reply;
            std::memcpy(&reply, answer.data() + at, sizeof reply);
            if (reply.nlmsg_len < sizeof reply || at + reply.nlmsg_len > answer.size())
                break;
            reply.nlmsg_seq = header.nlmsg_seq;
            reply.nlmsg_pid = port();
            std::memcpy(answer.data() + at, &reply, sizeof reply);
            at += align4(reply.nlmsg_len);
        }
        // The closing message is a header and four zero bytes, 20 in all. Those zeros are the
        // error code of an NLMSG_ERROR, which makes it the ack a plain request waits for; a dump
        // gets NLMSG_DONE.
        nlmsghdr end{};
        end.nlmsg_len = sizeof end + 4;
        end.nlmsg_seq = header.nlmsg_seq;
        const bool dump = (header.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
        end.nlmsg_type = dump ? NLMSG_DONE : NLMSG_ERROR;
        const std::size_t tail = answer.size();
        answer.resize(tail + end.nlmsg_len, 0);
        std::memcpy(answer.data() + tail, &end, sizeof end);
        pending_.push_back(std::move(answer));
        return true;
    }
    bool receive(std::vector<uint8_t> &datagram) override {
        // Fails at once where the socket would wait for its time-out.
        if (pending_.empty())
            return false;
        datagram = std::move(pending_.front());
        pending_.pop_front();
        return true;
    }

  private:
    std::string dir_;
    std::deque<std::vector<uint8_t>> pending_;
};

} // namespace

std::unique_ptr<NlTransport> nl_socket_transport() { return std::make_unique<SocketTransport>(); }
std::unique_ptr<NlTransport> nl_replay_transport(const std::string &dir) {
    return std::make_unique<ReplayTransport>(dir);
}

} // namespace netman
