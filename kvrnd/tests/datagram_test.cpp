// Discovery datagrams: what a receiver accepts and refuses with which log
// lines, the answers byte for byte, and the repeat filter.
#include "datagram/datagram.h"
#include "datagram/repeat_filter.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct CheckCase {
    const char *text;
    std::vector<std::string> errors; // empty: accepted
};

TEST(Datagram, ReceivedPacketsAreCheckedKeyByKey) {
    const CheckCase cases[] = {
        {R"({"rd":1,"pt":1,"nm":"a.b.nimbra.local"})", {}},
        {R"({"rd":1,"pt":1})", {"ARQ packet did not contain a name\n", "Received invalid ARQ packet\n"}},
        {R"({"rd":1,"pt":1,"nm":7})", {"ARQ packet did not contain a name\n", "Received invalid ARQ packet\n"}},
        {R"({"rd":1,"pt":2,"nm":"h","i6":"fe80::1","tl":500})", {}},
        {R"({"rd":1,"pt":2,"nm":"h","tl":500})",
         {"ARA packet did not contain IPv4 or IPv6 address\n", "Received invalid ARA packet\n"}},
        // The time to live is required although nothing reads it.
        {R"({"rd":1,"pt":2,"nm":"h","i4":"10.0.0.1"})",
         {"ARA packet did not contain TTL value\n", "Received invalid ARA packet\n"}},
        {R"({"rd":1,"pt":2,"i4":"10.0.0.1","tl":500})",
         {"ARA packet did not contain a name\n", "Received invalid ARA packet\n"}},
        {R"({"rd":1,"pt":3,"dc":"","dt":""})", {}},
        {R"({"rd":1,"pt":3,"dt":""})",
         {"SDQ packet did not contain a device class\n", "Received invalid SDQ packet\n"}},
        {R"({"rd":1,"pt":3,"dc":""})",
         {"SDQ packet did not contain a device type\n", "Received invalid SDQ packet\n"}},
        {R"({"rd":1,"pt":4,"nm":"h","i4":"1.2.3.4","tl":500,"dc":"nimbra","dt":"orvhw002"})", {}},
        {R"({"rd":1,"pt":4,"i4":"1.2.3.4","tl":500,"dc":"nimbra","dt":"x"})",
         {"SDA packet did not contain a name\n", "Received invalid SDA packet\n"}},
        {R"({"rd":1,"pt":4,"nm":"h","tl":500,"dc":"nimbra","dt":"x"})",
         {"SDA packet did not contain IPv4 or IPv6 address\n", "Received invalid SDA packet\n"}},
        {R"({"rd":1,"pt":4,"nm":"h","i4":"1.2.3.4","dc":"nimbra","dt":"x"})",
         {"SDA packet did not contain TTL value\n", "Received invalid SDA packet\n"}},
        {R"({"rd":1,"pt":4,"nm":"h","i4":"1.2.3.4","tl":500,"dt":"x"})",
         {"SDA packet did not contain a device class\n", "Received invalid SDA packet\n"}},
        {R"({"rd":1,"pt":4,"nm":"h","i4":"1.2.3.4","tl":500,"dc":"nimbra"})",
         {"SDA packet did not contain a device type\n", "Received invalid SDA packet\n"}},
    };
    for (const CheckCase &c : cases) {
        Datagram d;
        std::string error;
        ASSERT_TRUE(datagram_parse(c.text, d, error)) << c.text << ": " << error;
        std::vector<std::string> errors;
        EXPECT_EQ(datagram_check(d, errors), c.errors.empty()) << c.text;
        EXPECT_EQ(errors, c.errors) << c.text;
    }
}

TEST(Datagram, TextsThatAreNoUsablePacketAreRefused) {
    const std::pair<const char *, const char *> cases[] = {
        {"", "packet is not valid JSON\n"},
        {"{\"rd\":1", "packet is not valid JSON\n"},
        {"[1,2]", "packet is not valid JSON\n"},
        {"{\"rd\":1} trailing", "packet is not valid JSON\n"},
        {"{\"pt\":1}", "Packet does not contain packet random parameter\n"},
        {"{\"rd\":\"5\",\"pt\":1}", "Packet does not contain packet random parameter\n"},
        {"{\"rd\":65536,\"pt\":1}", "Packet does not contain packet random parameter\n"},
        {"{\"rd\":-1,\"pt\":1}", "Packet does not contain packet random parameter\n"},
    };
    for (const auto &[text, message] : cases) {
        Datagram d;
        std::string error;
        EXPECT_FALSE(datagram_parse(text, d, error)) << text;
        EXPECT_EQ(error, message) << text;
    }
    Datagram d;
    std::string error;
    ASSERT_TRUE(datagram_parse(R"({"rd":65535,"nm":"x"})", d, error));
    EXPECT_EQ(d.rd, 65535);
    EXPECT_FALSE(d.pt.has_value());
}

TEST(Datagram, PacketsAreWrittenCompactInTheirKeyOrder) {
    const LocalHost host{"000000c1.orvhw002.nimbra.local", "QVX0000001", "nimbra", "orvhw002"};
    EXPECT_EQ(datagram_arq(17, "a.b.nimbra.local"), R"({"rd":17,"pt":1,"nm":"a.b.nimbra.local"})");
    EXPECT_EQ(datagram_sdq(65535, "", "orvhw002"), R"({"rd":65535,"pt":3,"dc":"","dt":"orvhw002"})");
    EXPECT_EQ(datagram_ara(4242, host, "10.77.0.11"),
              R"({"rd":4242,"pt":2,"nm":"000000c1.orvhw002.nimbra.local","sn":"QVX0000001","i4":"10.77.0.11","tl":500})");
    EXPECT_EQ(datagram_sda(1, host, "10.77.0.11"),
              R"({"rd":1,"pt":4,"nm":"000000c1.orvhw002.nimbra.local","sn":"QVX0000001","i4":"10.77.0.11","tl":500,)"
              R"("dc":"nimbra","dt":"orvhw002"})");
    // A name a caller sent with a quote in it stays one JSON text.
    Datagram d;
    std::string error;
    ASSERT_TRUE(datagram_parse(datagram_arq(3, "a\"b\\c/d"), d, error));
    EXPECT_EQ(*d.nm, "a\"b\\c/d");
}

TEST(Datagram, RandomIdsAreNeverZeroAndVary) {
    std::set<uint16_t> ids;
    for (int i = 0; i < 64; ++i) {
        const uint16_t id = datagram_random_id();
        EXPECT_NE(id, 0);
        ids.insert(id);
    }
    EXPECT_GT(ids.size(), 50u);
}

TEST(RepeatFilter, RemembersTheLastTenIds) {
    RepeatFilter filter;
    // The ring starts all zero: 0 counts as seen until ten ids replaced it.
    EXPECT_TRUE(filter.seen(0));
    for (uint16_t id = 1; id <= 9; ++id)
        EXPECT_FALSE(filter.seen(id));
    EXPECT_TRUE(filter.seen(0));
    EXPECT_TRUE(filter.seen(5));
    EXPECT_FALSE(filter.seen(10)); // replaces the last initial 0
    EXPECT_FALSE(filter.seen(0));
    // 0 overwrote the oldest slot (1); the ring wraps.
    EXPECT_FALSE(filter.seen(1));
    EXPECT_TRUE(filter.seen(10));
    EXPECT_FALSE(filter.seen(2)); // pushed out by 1
}

} // namespace
