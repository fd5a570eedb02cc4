#pragma once

// The link and network layers of the field bus protocol, without any I/O:
// the CAN identifiers, the 8-byte link frames of one message, the header of
// a received frame, and the reassembly of messages per sending node.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace trb {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDataFrameBit = 0x10000000u; // kind 1: link data frame
constexpr uint32_t kAddressMask = 0x00FFFFFFu;
constexpr int kFrameLength = 8;
constexpr std::size_t kL3HeaderLength = 12;
// The payload length field has 16 bits; a message never needs more.
constexpr std::size_t kMaxMessage = kL3HeaderLength + 0xFFFF;

enum MessageClass : uint8_t { kClassCa = 2, kClassRem = 3 };

// Header byte bits.
constexpr uint8_t kStart = 0x80;
constexpr uint8_t kEnd = 0x40;
constexpr uint8_t kToggle = 0x20;
constexpr uint8_t kNoAddress = 0x02;
constexpr uint8_t kExtension = 0x01;

struct Frame {
    uint32_t identifier = 0;
    uint8_t data[kFrameLength] = {};
};

// The L3 message (header with source 0, then payload) as link frames, each
// with the no-address flag; empty when the payload is over 65535 bytes.
std::vector<Frame> segment(uint32_t destination, MessageClass message_class, const Bytes &payload);

// A link command frame (kind 0, identifier 0).
Frame link_command(uint8_t command, const uint8_t *args, std::size_t count);

// The parsed header of a received data frame.
struct Header {
    bool start = false;
    bool end = false;
    bool toggle = false;
    std::size_t offset = 0; // first message byte
    std::size_t count = 0;  // message bytes in this frame
};

enum class HeaderError { none, extension_type, rat, too_short };
struct HeaderResult {
    HeaderError error = HeaderError::none;
    unsigned value = 0; // the faulty extension type or RAT
    Header header;
};
// data holds the frame's 8 bytes.
HeaderResult parse_header(const uint8_t *data);

// One finished message, or why a frame was dropped.
enum class Reassembly { partial, complete, toggle_error, too_long, orphan, too_short, too_many };

// Messages from every node, each reassembled on its own: a start frame
// empties the node's buffer; a frame whose toggle equals its predecessor's
// drops the message (a lost frame), and so does one past kMaxMessage; the
// node's next start frame begins afresh. Only messages under way are kept,
// at most kMaxPending of them, so that a bus full of half messages from
// ever new addresses cannot take the memory.
class Reassembler {
  public:
    static constexpr std::size_t kMaxPending = 256;
    Reassembly add(uint32_t node, const Header &header, const uint8_t *data, Bytes &message);

  private:
    struct Node {
        bool toggle = false;
        Bytes buffer;
    };
    std::map<uint32_t, Node> nodes_;
};

// The L3 header of a complete message; the payload is bounded by both the
// length field and the bytes received.
struct L3 {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint8_t message_class = 0;
    const uint8_t *payload = nullptr;
    std::size_t length = 0;
};
std::optional<L3> parse_l3(const Bytes &message);

uint16_t le16(const uint8_t *p);
uint32_t le32(const uint8_t *p);
uint16_t be16(const uint8_t *p);
uint32_t be32(const uint8_t *p);

} // namespace trb
