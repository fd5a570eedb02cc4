// Frame header codec and frame reading/writing on a real socket pair, with
// the byte layouts written out by hand.
#include <libmdbp/frame.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A connected socket pair: the read tests read from a and feed it through b, and the write test
// goes the other way round. The descriptors close with the object, and a test may reset b earlier
// to play a peer that left.
struct Pair {
    tul::UniqueFd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
        // Two seconds at most for a receive, so that a reader waiting for bytes that never come
        // fails the test and does not hang it.
        timeval timeout{2, 0};
        setsockopt(a.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(b.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    // Sends in one call and expects the whole to be taken, which suits small frames. The large
    // frame below has a writer thread of its own.
    void send(const Bytes &bytes) const { ASSERT_EQ(::send(b.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
    void send(const std::string &text) const { send(Bytes(text.begin(), text.end())); }
};

TEST(FrameHeader, GoldenBytes) {
    std::uint8_t out[mdbp::kHeaderSize];
    // 300 is 0x012C, so with the low byte first the length reads 2C 01 00 00.
    mdbp::encode_header(0x11, 300, out);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x01, 0x11, 0x2C, 0x01, 0x00, 0x00}));
    mdbp::encode_header(0x00, 0, out);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // Four different bytes, so any mix-up in their order shows.
    mdbp::encode_header(0x42, 0x12345678, out);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x01, 0x42, 0x78, 0x56, 0x34, 0x12}));
}

TEST(FrameHeader, DecodeAcceptsAndRefuses) {
    using mdbp::HeaderError;
    using mdbp::Side;
    // The side is the one that receives: 0x40 passes for the client but not for the server, and
    // 0x10 passes for the server. 0x14, 0x38 and 0x43 are no known types. 0xFFFFFFFE is the
    // longest length accepted, one below the refused 0xFFFFFFFF.
    struct Case {
        Bytes raw;
        Side side;
        HeaderError error;
        std::uint32_t length;
    } cases[] = {
        {{0x01, 0x13, 0x2C, 0x01, 0x00, 0x00}, Side::client, HeaderError::none, 300},
        {{0x01, 0x35, 0x00, 0x00, 0x00, 0x00}, Side::client, HeaderError::none, 0},
        {{0x01, 0x40, 0xFE, 0xFF, 0xFF, 0xFF}, Side::client, HeaderError::none, 0xFFFFFFFE},
        {{0x01, 0x41, 0xFF, 0xFF, 0xFF, 0xFF}, Side::client, HeaderError::too_long, 0},
        {{0x02, 0x11, 0x00, 0x00, 0x00, 0x00}, Side::client, HeaderError::version, 0},
        {{0x01, 0x14, 0x00, 0x00, 0x00, 0x00}, Side::client, HeaderError::type, 0},
        {{0x01, 0x38, 0x00, 0x00, 0x00, 0x00}, Side::client, HeaderError::type, 0},
        {{0x01, 0x43, 0x00, 0x00, 0x00, 0x00}, Side::client, HeaderError::type, 0},
        {{0x01, 0x40, 0x00, 0x00, 0x00, 0x00}, Side::server, HeaderError::type, 0},
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x00}, Side::server, HeaderError::none, 0},
    };
    for (const Case &c : cases) {
        mdbp::Header header;
        EXPECT_EQ(mdbp::decode_header(c.raw.data(), c.side, header), c.error) << int(c.raw[1]);
        // After an error the header's contents are not looked at, so the length 0 in the failing
        // cases is only a filler.
        if (c.error == HeaderError::none) {
            EXPECT_EQ(header.type, c.raw[1]);
            EXPECT_EQ(header.length, c.length);
        }
    }
}

TEST(FrameHeader, NamesAndPairing) {
    EXPECT_STREQ(mdbp::packet_name(0x00), "ping");
    EXPECT_STREQ(mdbp::packet_name(0x12), "local statement request");
    EXPECT_STREQ(mdbp::packet_name(0x40), "SQL database event");
    EXPECT_STREQ(mdbp::packet_name(0x41), "LOG insert event");
    EXPECT_STREQ(mdbp::packet_name(0x37), "member update response");
    EXPECT_STREQ(mdbp::packet_name(0x15), "Unknown");
    for (std::uint8_t request : {0x10, 0x12, 0x20, 0x22, 0x30, 0x32, 0x34, 0x36})
        EXPECT_EQ(mdbp::response_for(request), request + 1);
    // Pings, pongs, responses, events and unknown types have no response, which shows as an empty
    // optional and not as some type number.
    for (std::uint8_t other : {0x00, 0x01, 0x11, 0x40, 0x42, 0x99})
        EXPECT_FALSE(mdbp::response_for(other).has_value());
}

TEST(Payload, ExactlyOneJsonValue) {
    // White space around the value is allowed. Empty input, a value cut short, trailing text and a
    // second value are not.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"{}", true}, {" [1,2] \n", true}, {"{\"a\":1}", true}, {"", false},
        {"{", false}, {"{} x", false},     {"{}{}", false},     {"nonsense", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mdbp::parse_payload(c.text.data(), c.text.size()) != nullptr, c.ok) << c.text;
}

TEST(ReadFrame, ReadsPayloadsAndReusesTheBuffer) {
    Pair pair;
    std::vector<char> buffer;
    mdbp::Header header;
    pair.send(Bytes{0x01, 0x11, 0x05, 0x00, 0x00, 0x00, '[', '1', ',', '2', ']'});
    ASSERT_EQ(mdbp::read_frame(pair.a.get(), mdbp::Side::client, header, buffer), mdbp::ReadResult::ok);
    EXPECT_EQ(header.type, 0x11);
    EXPECT_EQ(header.length, 5u);
    // Comparing as a C string relies on a zero byte after the payload, which header.length, 5
    // here, does not count.
    EXPECT_STREQ(buffer.data(), "[1,2]");
    const char *before = buffer.data();
    // A zero-length payload is a valid frame of any type.
    pair.send(Bytes{0x01, 0x35, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(mdbp::read_frame(pair.a.get(), mdbp::Side::client, header, buffer), mdbp::ReadResult::ok);
    EXPECT_EQ(header.type, 0x35);
    EXPECT_EQ(header.length, 0u);
    // The same address as before: reading the empty frame did not allocate the buffer anew.
    EXPECT_EQ(buffer.data(), before);
}

TEST(ReadFrame, LoopsOverShortReads) {
    Pair pair;
    std::string payload(200000, 'x');
    payload.front() = '"';
    payload.back() = '"';
    const std::uint8_t head[] = {0x01, 0x41, 0x40, 0x0D, 0x03, 0x00}; // 200000 = 0x030D40
    Bytes frame(sizeof head + payload.size());
    std::memcpy(frame.data(), head, sizeof head);
    std::memcpy(frame.data() + sizeof head, payload.data(), payload.size());
    // The sender needs its own thread: 200006 bytes may not fit into the socket's buffer, and
    // sending them here could block before anyone reads.
    std::thread writer([&] {
        for (std::size_t i = 0; i < frame.size();) {
            // The first ten bytes go one at a time, which splits the six of the header and the
            // first four of the payload. The other 199996 go as 28 pieces of 7000 and a last one
            // of 3996.
            std::size_t n = std::min<std::size_t>(i < 10 ? 1 : 7000, frame.size() - i);
            ASSERT_EQ(::send(pair.b.get(), frame.data() + i, n, 0), static_cast<ssize_t>(n));
            i += n;
        }
    });
    std::vector<char> buffer;
    mdbp::Header header;
    // EXPECT and not ASSERT: returning early would destroy a thread that is not yet joined, which
    // ends the program.
    EXPECT_EQ(mdbp::read_frame(pair.a.get(), mdbp::Side::client, header, buffer), mdbp::ReadResult::ok);
    writer.join();
    EXPECT_EQ(header.length, 200000u);
    EXPECT_EQ(std::string(buffer.data(), header.length), payload);
}

TEST(ReadFrame, RefusesBadFramesWithoutReadingOn) {
    struct Case {
        Bytes raw;
        const char *why;
    } cases[] = {
        {{0x01, 0x41, 0xFF, 0xFF, 0xFF, 0xFF}, "too long"},
        {{0x00, 0x11, 0x00, 0x00, 0x00, 0x00}, "version"},
        {{0x01, 0x50, 0x00, 0x00, 0x00, 0x00}, "type"},
        {{0x01, 0x00, 0x02, 0x00, 0x00, 0x00}, "ping with a payload"},
    };
    for (const Case &c : cases) {
        Pair pair;
        Bytes raw = c.raw;
        raw.push_back('!'); // must stay unread
        pair.send(raw);
        std::vector<char> buffer;
        mdbp::Header header;
        EXPECT_EQ(mdbp::read_frame(pair.a.get(), mdbp::Side::client, header, buffer), mdbp::ReadResult::protocol_error)
            << c.why;
        char rest = 0;
        // Without waiting, one byte must be there, and it must be the marker. So the reader took
        // the six header bytes and nothing more, even where the header announced two bytes of
        // payload.
        EXPECT_EQ(::recv(pair.a.get(), &rest, 1, MSG_DONTWAIT), 1) << c.why;
        EXPECT_EQ(rest, '!');
    }
}

TEST(ReadFrame, ReportsCloseAndTimeout) {
    std::vector<char> buffer;
    mdbp::Header header;
    {
        Pair pair;
        // Four of the six header bytes, then the end of the stream: a frame cut off in its header
        // counts as closed.
        pair.send(Bytes{0x01, 0x11, 0x09, 0x00});
        pair.b.reset();
        EXPECT_EQ(mdbp::read_frame(pair.a.get(), mdbp::Side::client, header, buffer), mdbp::ReadResult::closed);
    }
    {
        Pair pair;
        // Replaces the pair's 2 seconds with 100 ms, as this read is meant to run out of time.
        timeval timeout{0, 100000};
        setsockopt(pair.a.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // The header promises nine bytes and one arrives, so the time runs out in the middle of
        // the payload.
        pair.send(Bytes{0x01, 0x11, 0x09, 0x00, 0x00, 0x00, '{'});
        EXPECT_EQ(mdbp::read_frame(pair.a.get(), mdbp::Side::client, header, buffer), mdbp::ReadResult::timeout);
    }
}

TEST(WriteFrame, HeaderThenPayload) {
    Pair pair;
    ASSERT_TRUE(mdbp::write_frame(pair.b.get(), 0x10, "[]"));
    ASSERT_TRUE(mdbp::write_frame(pair.b.get(), 0x01, ""));
    std::uint8_t got[14] = {};
    // MSG_WAITALL collects both frames in one call: 6 + 2 bytes for the first and 6 for the
    // second, whose empty payload adds nothing.
    ASSERT_EQ(::recv(pair.a.get(), got, sizeof got, MSG_WAITALL), 14);
    EXPECT_EQ(Bytes(got, got + 14),
              (Bytes{0x01, 0x10, 0x02, 0x00, 0x00, 0x00, '[', ']', 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

} // namespace
