#include "trb_l2.h"

#include <algorithm>
#include <cstring>

namespace trb {

namespace {

constexpr std::size_t kPerFrame = 7;
constexpr std::size_t kMaxFrameCount = 0xFFF; // the 12-bit count of extension type 1

void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

std::vector<Frame> segment(uint32_t destination, MessageClass message_class, const Bytes &payload) {
    const std::size_t n = payload.size();
    const std::size_t total = 2 + (n + kPerFrame - 1) / kPerFrame;
    if (n > 0xFFFF || total > kMaxFrameCount)
        return {};
    uint8_t head[kL3HeaderLength] = {};
    put_le32(head, 0);
    put_le32(head + 4, destination);
    head[8] = message_class;
    head[9] = static_cast<uint8_t>(n);
    head[10] = static_cast<uint8_t>(n >> 8);
    head[11] = 0;

    std::vector<Frame> frames(total);
    for (Frame &f : frames)
        f.identifier = kDataFrameBit;
    Frame &first = frames[0];
    first.data[0] = kStart | kNoAddress | kExtension;
    first.data[1] = static_cast<uint8_t>(0x10 | ((total >> 8) & 0x0F));
    first.data[2] = static_cast<uint8_t>(total);
    std::memcpy(first.data + 3, head, 5);
    frames[1].data[0] = kNoAddress;
    std::memcpy(frames[1].data + 1, head + 5, 7);
    for (std::size_t i = 2; i < total; ++i) {
        const std::size_t from = (i - 2) * kPerFrame;
        const std::size_t count = std::min(kPerFrame, n - from);
        frames[i].data[0] = static_cast<uint8_t>(kNoAddress | ((kPerFrame - count) << 2));
        std::memcpy(frames[i].data + 1, payload.data() + from, count);
    }
    for (std::size_t i = 0; i < total; ++i)
        if (i % 2 == 0)
            frames[i].data[0] |= kToggle;
    frames[total - 1].data[0] |= kEnd;
    return frames;
}

Frame link_command(uint8_t command, const uint8_t *args, std::size_t count) {
    Frame f;
    f.data[0] = command;
    if (args != nullptr && count > 0)
        std::memcpy(f.data + 1, args, std::min<std::size_t>(count, kFrameLength - 1));
    return f;
}

HeaderResult parse_header(const uint8_t *data) {
    HeaderResult r;
    const uint8_t h = data[0];
    r.header.start = (h & kStart) != 0;
    r.header.end = (h & kEnd) != 0;
    r.header.toggle = (h & kToggle) != 0;
    const std::size_t fill = (h >> 2) & 0x07;
    std::size_t offset = 1;
    if ((h & kNoAddress) == 0)
        offset += 3;
    // The extension follows the address, as senders put it.
    if ((h & kExtension) != 0) {
        const unsigned type = data[offset] >> 4;
        if (type == 1) {
            offset += 2;
        } else if (type == 2) {
            const unsigned rat = data[offset] & 0x0F;
            if (rat > 3) {
                r.error = HeaderError::rat;
                r.value = rat;
                return r;
            }
            offset += 1;
        } else {
            r.error = HeaderError::extension_type;
            r.value = type;
            return r;
        }
    }
    if (offset + fill > kFrameLength) {
        r.error = HeaderError::too_short;
        return r;
    }
    r.header.offset = offset;
    r.header.count = kFrameLength - offset - fill;
    return r;
}

Reassembly Reassembler::add(uint32_t node, const Header &header, const uint8_t *data, Bytes &message) {
    node &= kAddressMask;
    auto found = nodes_.find(node);
    if (header.start) {
        if (found == nodes_.end()) {
            if (nodes_.size() >= kMaxPending)
                return Reassembly::too_many;
            found = nodes_.emplace(node, Node{}).first;
        }
        found->second.buffer.clear();
    } else if (found == nodes_.end()) {
        return Reassembly::orphan;
    } else if (header.toggle == found->second.toggle) {
        nodes_.erase(found);
        return Reassembly::toggle_error;
    }
    Node &n = found->second;
    n.toggle = header.toggle;
    if (n.buffer.size() + header.count > kMaxMessage) {
        nodes_.erase(found);
        return Reassembly::too_long;
    }
    n.buffer.insert(n.buffer.end(), data + header.offset, data + header.offset + header.count);
    if (!header.end)
        return Reassembly::partial;
    Bytes done = std::move(n.buffer);
    nodes_.erase(found);
    if (done.size() < kL3HeaderLength)
        return Reassembly::too_short;
    message = std::move(done);
    return Reassembly::complete;
}

std::optional<L3> parse_l3(const Bytes &message) {
    if (message.size() < kL3HeaderLength)
        return std::nullopt;
    L3 l3;
    l3.source = le32(message.data());
    l3.destination = le32(message.data() + 4);
    l3.message_class = message[8];
    const std::size_t declared = le16(message.data() + 9);
    l3.payload = message.data() + kL3HeaderLength;
    l3.length = std::min(declared, message.size() - kL3HeaderLength);
    return l3;
}

} // namespace trb
