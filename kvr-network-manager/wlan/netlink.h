#pragma once

// Generic netlink as the scanner speaks it: requests built, replies split
// into messages and attributes, over a transport that is the kernel's
// socket on the board and a directory of recorded replies where there is
// no wireless hardware (KVR_NM_NL80211_REPLAY).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace netman {

// One attribute of a message: its type (without the nested and byte-order
// flags) and its payload.
struct NlAttr {
    uint16_t type;
    const uint8_t *data;
    std::size_t len;
    uint32_t u32() const;
    uint16_t u16() const;
    uint8_t u8() const;
};

// The attributes of a payload, by type; malformed tails are dropped.
std::map<uint16_t, NlAttr> nl_attrs(const uint8_t *data, std::size_t len);

// One generic netlink message of a reply.
struct NlMessage {
    uint16_t type;
    uint16_t flags;
    uint32_t seq;
    uint8_t cmd;
    int32_t error; // for NLMSG_ERROR: the error code (0 is an ack)
    const uint8_t *attrs;
    std::size_t attrs_len;
};

// Splits a datagram into messages; false when a header lies.
bool nl_messages(const uint8_t *data, std::size_t len, std::vector<NlMessage> &out);

class NlRequest {
  public:
    NlRequest(uint16_t family, uint16_t flags, uint8_t cmd);
    void put_u32(uint16_t type, uint32_t value);
    void put_string(uint16_t type, std::string_view text);
    // A nested attribute holding one empty attribute of type 1 (the
    // wildcard SSID of a scan request).
    void put_nested_empty(uint16_t type);
    std::vector<uint8_t> finish(uint32_t seq, uint32_t port);

  private:
    void put(uint16_t type, const void *data, std::size_t len);
    std::vector<uint8_t> bytes_;
};

class NlTransport {
  public:
    virtual ~NlTransport() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual uint32_t port() const = 0;
    virtual bool send(const std::vector<uint8_t> &request) = 0;
    // One datagram; false on a time-out or an error.
    virtual bool receive(std::vector<uint8_t> &datagram) = 0;
};

std::unique_ptr<NlTransport> nl_socket_transport();
// Replies recorded in files of the directory: "family", "interfaces",
// "stations", "trigger", "scan" hold the messages that answer each request
// (sequence numbers are filled in); a missing file answers with the end of
// a dump or an ack.
std::unique_ptr<NlTransport> nl_replay_transport(const std::string &dir);

// Sends the request and hands each reply message to on_message until the
// end of the dump or the ack; false on any failure or an error answer.
bool nl_exchange(NlTransport &transport, const std::vector<uint8_t> &request, uint32_t seq,
                 const std::function<void(const NlMessage &)> &on_message);

} // namespace netman
