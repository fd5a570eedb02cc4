// The discovery protocol over a recording transport: which queries are
// answered, on which interfaces, and how look-ups and discoveries end.
#include "discovery/discovery.h"
#include "net/interfaces.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <chrono>
#include <deque>
#include <mutex>

namespace {

using namespace std::chrono_literals;

const LocalHost kLocal{"000000c1.orvhw002.nimbra.local", "QVX0000001", "nimbra", "orvhw002"};

struct Sent {
    std::string broadcast;
    std::string datagram;
};

// Two interfaces; every send is recorded, and `reply` may answer a send
// as a peer would (on the sending thread).
struct Wire {
    std::vector<BroadcastTarget> targets{{"eth0", "10.77.0.11", "10.77.0.255"},
                                         {"eth1", "192.168.5.2", "192.168.5.255"}};
    bool interfaces_fail = false;
    std::mutex mutex;
    std::vector<Sent> sent;
    std::function<void(const std::string &)> reply;

    DiscoveryTransport transport() {
        return {[this](std::vector<BroadcastTarget> &out) {
                    out = targets;
                    return !interfaces_fail;
                },
                [this](const BroadcastTarget &target, const std::string &datagram) {
                    {
                        std::lock_guard lock(mutex);
                        sent.push_back({target.broadcast, datagram});
                    }
                    if (reply)
                        reply(datagram);
                }};
    }
    std::vector<Sent> take() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }
};

std::string field(const std::string &datagram, const char *key) {
    Datagram d;
    std::string error;
    EXPECT_TRUE(datagram_parse(datagram, d, error)) << datagram;
    if (std::string(key) == "rd")
        return std::to_string(d.rd);
    if (std::string(key) == "pt")
        return std::to_string(d.pt.value_or(-1));
    if (std::string(key) == "i4")
        return d.i4.value_or("");
    return d.nm.value_or("");
}

class DiscoveryTest : public ::testing::Test {
  protected:
    Wire wire;
    Discovery discovery{kLocal, wire.transport()};
    uint16_t next_rd = 100;

    void receive(const std::string &json_without_rd) {
        discovery.receive("{\"rd\":" + std::to_string(next_rd++) + "," + json_without_rd);
    }
};

TEST_F(DiscoveryTest, AnAddressRequestForThisHostIsAnsweredOnEveryInterface) {
    receive(R"("pt":1,"nm":"000000c1.orvhw002.nimbra.local"})");
    const std::vector<Sent> sent = wire.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].broadcast, "10.77.0.255");
    EXPECT_EQ(sent[1].broadcast, "192.168.5.255");
    EXPECT_EQ(field(sent[0].datagram, "i4"), "10.77.0.11");
    EXPECT_EQ(field(sent[1].datagram, "i4"), "192.168.5.2");
    EXPECT_EQ(field(sent[0].datagram, "pt"), "2");
    // Each answer has its own id, so a receiver on both networks keeps both.
    EXPECT_NE(field(sent[0].datagram, "rd"), field(sent[1].datagram, "rd"));

    receive(R"("pt":1,"nm":"000000c2.orvhw002.nimbra.local"})");
    receive(R"("pt":1,"nm":"000000C1.orvhw002.nimbra.local"})");
    EXPECT_TRUE(wire.take().empty());
}

TEST_F(DiscoveryTest, QueriesAreAnsweredWhenClassAndTypeMatchOrAreEmpty) {
    const std::pair<const char *, bool> cases[] = {
        {R"("pt":3,"dc":"","dt":""})", true},
        {R"("pt":3,"dc":"nimbra","dt":""})", true},
        {R"("pt":3,"dc":"","dt":"orvhw002"})", true},
        {R"("pt":3,"dc":"nimbra","dt":"orvhw002"})", true},
        {R"("pt":3,"dc":"other","dt":""})", false},
        {R"("pt":3,"dc":"","dt":"orvhw001"})", false},
    };
    for (const auto &[query, answered] : cases) {
        receive(query);
        const std::vector<Sent> sent = wire.take();
        EXPECT_EQ(sent.size(), answered ? 2u : 0u) << query;
        if (answered) {
            EXPECT_EQ(field(sent[0].datagram, "pt"), "4") << query;
        }
    }
}

TEST_F(DiscoveryTest, ARepeatedIdIsDroppedWhateverItCarries) {
    discovery.receive(R"({"rd":7,"pt":1,"nm":"000000c1.orvhw002.nimbra.local"})");
    EXPECT_EQ(wire.take().size(), 2u);
    discovery.receive(R"({"rd":7,"pt":3,"dc":"","dt":""})");
    EXPECT_TRUE(wire.take().empty());
    discovery.receive(R"({"rd":0,"pt":3,"dc":"","dt":""})"); // still in the fresh ring
    EXPECT_TRUE(wire.take().empty());
}

TEST_F(DiscoveryTest, ALookupIsAnsweredByTheFirstMatchingAnswer) {
    // The peer answers only the second attempt, with an IPv6 address alone,
    // and then a second time with another address.
    int arqs = 0;
    wire.reply = [&](const std::string &datagram) {
        if (field(datagram, "pt") != "1" || ++arqs != 3) // two interfaces per attempt
            return;
        discovery.receive(R"({"rd":900,"pt":2,"nm":"other.local","tl":1,"i4":"1.1.1.1"})"); // not asked for
        discovery.receive(R"({"rd":901,"pt":2,"nm":"peer.local","sn":"S2","i6":"fe80::2","tl":500})");
        discovery.receive(R"({"rd":902,"pt":2,"nm":"peer.local","i4":"10.77.0.12","tl":500})");
    };
    HostAnswer answer;
    ASSERT_TRUE(discovery.lookup("peer.local", answer));
    EXPECT_EQ(answer.name, "peer.local");
    EXPECT_EQ(answer.serialno, "S2");
    EXPECT_EQ(answer.ipv4, "none");
    EXPECT_EQ(answer.ipv6, "fe80::2");
    const std::vector<Sent> sent = wire.take();
    ASSERT_EQ(sent.size(), 4u);
    // Every attempt sends the same request, id included.
    EXPECT_EQ(sent[0].datagram, sent[2].datagram);
    EXPECT_EQ(field(sent[0].datagram, "nm"), "peer.local");
    // An answer after the look-up ended changes nothing.
    discovery.receive(R"({"rd":903,"pt":2,"nm":"peer.local","i4":"10.77.0.13","tl":500})");
}

TEST_F(DiscoveryTest, ALookupWithoutAnswerFailsAfterThreeAttempts) {
    discovery.attempt_wait = 50ms;
    HostAnswer answer;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(discovery.lookup("nobody.local", answer));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_EQ(wire.take().size(), 6u);
    // An answer to a look-up that has ended is ignored, and the next
    // look-up starts unanswered.
    discovery.receive(R"({"rd":950,"pt":2,"nm":"nobody.local","i4":"10.0.0.9","tl":500})");
    EXPECT_FALSE(discovery.lookup("nobody.local", answer));
    EXPECT_EQ(wire.take().size(), 6u);

    wire.interfaces_fail = true;
    EXPECT_FALSE(discovery.lookup("nobody.local", answer));
    EXPECT_TRUE(wire.take().empty());
}

TEST_F(DiscoveryTest, ADiscoveryCollectsEveryAnswerWhileItRuns) {
    discovery.collect = 50ms;
    discovery.receive(R"({"rd":800,"pt":4,"nm":"early","i4":"1.1.1.1","tl":500,"dc":"nimbra","dt":"t"})");
    int rd = 810;
    wire.reply = [&](const std::string &datagram) {
        if (field(datagram, "pt") != "3")
            return;
        discovery.receive("{\"rd\":" + std::to_string(rd++) +
                          R"(,"pt":4,"nm":"a.local","sn":"S1","i4":"10.77.0.12","tl":500,"dc":"nimbra","dt":"orvhw002"})");
        // A copy of that answer with the same id counts once.
        discovery.receive("{\"rd\":" + std::to_string(rd - 1) + R"(,"pt":4,"nm":"copy","i4":"1.1.1.1","tl":1,"dc":"","dt":""})");
    };
    std::vector<HostAnswer> answers;
    ASSERT_TRUE(discovery.discover("nimbra", "", answers));
    ASSERT_EQ(answers.size(), 2u); // one per interface the query went out on
    EXPECT_EQ(answers[0].name, "a.local");
    EXPECT_EQ(answers[0].ipv4, "10.77.0.12");
    EXPECT_EQ(answers[0].ipv6, "none");
    EXPECT_EQ(answers[0].device_type, "orvhw002");
    discovery.receive(R"({"rd":802,"pt":4,"nm":"late","i4":"1.1.1.1","tl":500,"dc":"nimbra","dt":"t"})");
    EXPECT_EQ(answers.size(), 2u);

    wire.interfaces_fail = true;
    EXPECT_FALSE(discovery.discover("", "", answers));
}

// An interface list as getifaddrs() gives it.
struct FakeInterfaces {
    std::deque<sockaddr_in> addresses;
    std::deque<ifaddrs> entries;

    sockaddr *v4(const char *text) {
        sockaddr_in &a = addresses.emplace_back();
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sin_addr);
        return reinterpret_cast<sockaddr *>(&a);
    }
    void add(const char *name, unsigned flags, const char *address, const char *broadcast) {
        ifaddrs &entry = entries.emplace_back();
        entry.ifa_name = const_cast<char *>(name);
        entry.ifa_flags = flags;
        entry.ifa_addr = address ? v4(address) : nullptr;
        entry.ifa_broadaddr = broadcast ? v4(broadcast) : nullptr;
        if (entries.size() > 1)
            entries[entries.size() - 2].ifa_next = &entry;
    }
};

TEST(BroadcastTargets, EveryIpv4AddressWithABroadcastAddressButPointToPoint) {
    FakeInterfaces list;
    list.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1", "127.0.0.1");
    list.add("eth0", IFF_UP | IFF_BROADCAST, "10.77.0.11", "10.77.0.255");
    list.add("eth0", IFF_UP | IFF_BROADCAST, "10.78.0.11", "10.78.0.255");
    list.add("ppp0", IFF_UP | IFF_POINTOPOINT, "100.64.0.2", "100.64.0.1");
    list.add("eth1", IFF_UP, "192.168.9.2", "0.0.0.0");
    list.add("eth2", IFF_UP, "192.168.8.2", nullptr);
    list.add("eth3", IFF_UP, nullptr, nullptr);
    const std::vector<BroadcastTarget> targets = broadcast_targets(&list.entries.front());
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].broadcast, "127.0.0.1");
    EXPECT_EQ(targets[1].interface, "eth0");
    EXPECT_EQ(targets[1].address, "10.77.0.11");
    EXPECT_EQ(targets[1].broadcast, "10.77.0.255");
    EXPECT_EQ(targets[2].address, "10.78.0.11");
}

} // namespace
