// The "$SYS/" requests of the local daemons: validation of add requests,
// provisioning of the module itself, removal, and the state answers.
#include "broker/system_topics.h"
#include "broker_fixture.h"

#include <sys/stat.h>

namespace {

// Sends requests to system_request and checks what they leave behind in the stores, the log and
// the recorded messages. Results of add and delete requests are expected in delivered, on the
// topic of the request, while state answers come back through the reply callback into replies.
// Each test starts with freshly loaded stores in its own directory and calls provision() when the
// module must already belong to a group. The returned bool tells whether the requester's
// connection stays open.
constexpr const char *kAdd = "$SYS/member/add";
constexpr const char *kDel = "$SYS/member/del";

// The host name equals the fixture's own identity, which turns this add request into
// self-provisioning. It brings the default namespace "****" and a second one.
const std::string kSelfAdd =
    R"({"hostname": "mod-a", "port": 2002, "connection_method": "LAN", "resolve_mechanism": "STATIC",)"
    R"( "address": "192.0.2.1", "namespaces": [{"name": "****", "key": "group key"}, {"name": "OLEP", "key": "o"}]})";

class SystemTopics : public BrokerFixture {
  protected:
    // Kept apart from delivered, so a test can tell an answer to the requester from a message to
    // all local subscribers.
    std::vector<Message> replies;

    bool request(const char *topic, const std::string &payload) {
        // The payload view points into the caller's string, which lives until the call returns;
        // the reply is copied for later comparison.
        return system_request(context, topic, bytes_of(payload),
                              [this](std::string_view reply_topic, std::span<const uint8_t> reply) {
                                  replies.emplace_back(std::string(reply_topic),
                                                       std::string(reply.begin(), reply.end()));
                                  return true;
                              });
    }
};

} // namespace

TEST_F(SystemTopics, OnlyTheSixNamesAreSystemTopics) {
    for (const char *topic : {"$SYS/members/state", "$SYS/member/this", "$SYS/member/add", "$SYS/member/del",
                              "$SYS/provisioned", "$SYS/broker/online"})
        EXPECT_TRUE(is_system_topic(topic)) << topic;
    // Names must match exactly: the bare prefix, a shorter name, a trailing or leading slash and
    // lower-case letters are all turned down.
    for (const char *topic : {"$SYS/", "$SYS/member", "$SYS/member/add/", "$sys/member/add", "/$SYS/member/add"})
        EXPECT_FALSE(is_system_topic(topic)) << topic;
}

TEST_F(SystemTopics, InvalidAddRequestsAreRefusedWithTheirReason) {
    struct Case {
        std::string payload;
        const char *message;
    };
    // Valid parts shared by the cases below, so that a case can spoil one chosen thing and leave
    // the rest in order.
    const std::string ns = R"("namespaces": [{"name": "****", "key": "k"}])";
    const std::string peer = R"("hostname": "mod-b", "port": 2002, )";
    // Text after a complete object makes the request malformed. A STATIC member without an address
    // lacks a parameter, which a DNS member does not need. Messages count namespaces from 1, so
    // the five-character "OLEPX" in second place is reported as namespace 2.
    const Case cases[] = {
        {"{\"hostname\": ", "Add member request is malformed"},
        {R"({"hostname": "mod-b"} trailing)", "Add member request is malformed"},
        {"", "Add member request is malformed"},
        {R"({"hostname": "mod-b", "port": 2002, "connection_method": "LAN", )" + ns + "}",
         "Missing parameter in add member request"},
        {"{" + peer + R"("connection_method": "LAN", "resolve_mechanism": "DNS"})",
         "Missing parameter in add member request"},
        {"{" + peer + R"("connection_method": "WIFI", "resolve_mechanism": "DNS", )" + ns + "}",
         "Invalid member connection method (WIFI)"},
        {"{" + peer + R"("connection_method": "LAN", "resolve_mechanism": "MDNS", )" + ns + "}",
         "Invalid member resolve mechanism (MDNS)"},
        {"{" + peer + R"("connection_method": "LAN", "resolve_mechanism": "STATIC", )" + ns + "}",
         "Missing parameter in add member request"},
        {"{" + peer + R"("connection_method": "LAN", "resolve_mechanism": "DNS", "namespaces": {}})",
         "Namespaces in add member request is not an array"},
        {"{" + peer +
             R"("connection_method": "LAN", "resolve_mechanism": "DNS", "namespaces": [{"name": "****"}]})",
         "Namespace 1 in add member request has missing parameters"},
        {"{" + peer +
             R"("connection_method": "LAN", "resolve_mechanism": "DNS", "namespaces": [{"name": "****", "key": "k"},)"
             R"( {"name": "OLEPX", "key": "k"}]})",
         "Namespace 2 doesn't have the required length"},
        {"{" + peer +
             R"("connection_method": "LAN", "resolve_mechanism": "DNS", "namespaces": [{"name": "OLEP", "key": "k"}]})",
         "Missing default namespace in add member request"},
    };
    for (const Case &c : cases) {
        // Each case must publish exactly one result, so the previous one is removed first.
        delivered.clear();
        EXPECT_TRUE(request(kAdd, c.payload)) << "the connection stays: " << c.payload;
        EXPECT_TRUE(log.wrote(c.message)) << c.payload;
        // The host name stays empty even where the payload names "mod-b".
        EXPECT_EQ(delivered, (std::vector<Message>{{kAdd, R"({"result":false,"hostname":""})"}})) << c.payload;
        // A refused request must leave both stores as they were, with no keys and no members taken
        // over in part.
        EXPECT_FALSE(namespaces.provisioned());
        EXPECT_EQ(members.size(), 0u);
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(replies.empty());
}

TEST_F(SystemTopics, AddingItselfStartsAGroupOnce) {
    ASSERT_TRUE(request(kAdd, kSelfAdd));
    EXPECT_EQ(delivered, (std::vector<Message>{{kAdd, R"({"result":true,"hostname":"mod-a"})"}}));
    EXPECT_TRUE(namespaces.provisioned());
    // Both namespaces of the request are stored, but the only member is the module itself.
    EXPECT_EQ(namespaces.size(), 2u);
    EXPECT_EQ(members.size(), 1u);
    struct stat info {};
    ASSERT_EQ(stat(dir.file("namespaces.json").c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Now the module has keys: a second self-provisioning is refused.
    delivered.clear();
    // Refused but well formed: the connection stays, and the result names the host, unlike the
    // results of invalid requests.
    ASSERT_TRUE(request(kAdd, kSelfAdd));
    EXPECT_TRUE(log.wrote("Cannot provision myself because the namespaces are already initialized"));
    EXPECT_EQ(delivered, (std::vector<Message>{{kAdd, R"({"result":false,"hostname":"mod-a"})"}}));
}

TEST_F(SystemTopics, SelfProvisioningEmptiesAStaleMemberList) {
    // A record left in the list while the module has no namespaces yet. Self-provisioning has to
    // drop it, or the new group would start with a member that never joined.
    ASSERT_TRUE(members.add(member_record("mod-old", 2002, 0, 1, "")));
    ASSERT_TRUE(request(kAdd, kSelfAdd));
    std::vector<std::string> names;
    members.iterate([&](MemberRecord &record) { names.push_back(record.hostname); });
    EXPECT_EQ(names, std::vector<std::string>{"mod-a"});
}

TEST_F(SystemTopics, AddingAnExistingMemberContactsNobody) {
    provision();
    ASSERT_TRUE(members.add(member_record("mod-b", 2002, 0, 1, "")));
    // With "mod-b" connected there is somebody a packet could go to, so the empty sent list below
    // shows that the refusal comes before any contact.
    set_state("mod-b", kMemberConnected);
    ASSERT_TRUE(request(kAdd, R"({"hostname": "mod-b", "port": 2002, "connection_method": "LAN",)"
                              R"( "resolve_mechanism": "DNS", "namespaces": [{"name": "****", "key": "k"}]})"));
    EXPECT_TRUE(log.wrote("The member with hostname 'mod-b' already exists, deprovision the member to update"));
    EXPECT_EQ(delivered, (std::vector<Message>{{kAdd, R"({"result":false,"hostname":"mod-b"})"}}));
    EXPECT_TRUE(sent.empty());
}

TEST_F(SystemTopics, AHostNameEqualToAMemberInItsFirst63CharactersIsRefused) {
    provision();
    // The requested name has 63 + 5 = 68 characters. Cut to 63 it equals this member, so storing
    // it would make two hosts share one name.
    const std::string member(63, 'm');
    ASSERT_TRUE(members.add(member_record(member, 2002, 0, 1, "")));
    set_state(member, kMemberConnected);
    ASSERT_TRUE(request(kAdd, R"({"hostname": ")" + member + R"(-twin", "port": 2002, "connection_method": "LAN",)"
                              R"( "resolve_mechanism": "DNS", "namespaces": [{"name": "****", "key": "k"}]})"));
    EXPECT_TRUE(log.wrote("Member host name '" + member + "-twin' equals the member '" + member +
                          "' in its first 63 characters, refusing it: host names must differ within 63 characters"));
    // The result carries the name cut to 63 characters, while the log line above shows it in full.
    EXPECT_EQ(delivered, (std::vector<Message>{{kAdd, R"({"result":false,"hostname":")" + member + R"("})"}}));
    EXPECT_TRUE(sent.empty());
    // Still the module itself and the member added above.
    EXPECT_EQ(members.size(), 2u);
}

TEST_F(SystemTopics, RemovingAnotherMemberWhileNobodyIsOnline) {
    provision();
    ASSERT_TRUE(members.add(member_record("mod-b", 2002, 0, 1, "")));
    // No member is connected here, so the removal takes effect within the request and its result
    // is published at once.
    ASSERT_TRUE(request(kDel, R"({"hostname": "mod-b"})"));
    EXPECT_EQ(delivered, (std::vector<Message>{{kDel, R"({"result":true,"hostname":"mod-b"})"}}));
    EXPECT_FALSE(members.exists("mod-b"));
    EXPECT_TRUE(members.was_removed("mod-b")) << "a member list from a peer that missed it must not bring it back";
    EXPECT_TRUE(namespaces.provisioned()) << "the module keeps its own namespaces";

    delivered.clear();
    ASSERT_TRUE(request(kDel, R"({"hostname": "mod-b"})"));
    // The record is already gone, so the second request fails, yet the connection stays open
    // because the request itself was valid.
    EXPECT_EQ(delivered, (std::vector<Message>{{kDel, R"({"result":false,"hostname":"mod-b"})"}}));
}

TEST_F(SystemTopics, RemovingItselfLeavesTheGroup) {
    provision();
    ASSERT_TRUE(members.add(member_record("mod-b", 2002, 0, 1, "")));
    ASSERT_TRUE(request(kDel, R"({"hostname": "mod-a"})"));
    EXPECT_EQ(delivered, (std::vector<Message>{{kDel, R"({"result":true,"hostname":"mod-a"})"}}));
    // Leaving the group also drops the module's namespaces, unlike the removal of another member.
    EXPECT_FALSE(namespaces.provisioned());
    EXPECT_FALSE(members.exists("mod-a"));
    // Stays -1 if "mod-b" is not found, so a missing record fails the check below.
    int state = -1;
    members.find("mod-b", [&](MemberRecord &record) { state = record.state; });
    // The other member is not dropped at once: its record stays, marked as being removed.
    EXPECT_EQ(state, kMemberRemoving);
}

TEST_F(SystemTopics, InvalidDeleteRequestsCloseTheConnection) {
    struct Case {
        const char *payload;
        const char *message;
    };
    const Case cases[] = {
        {"{\"hostname\"", "Delete member request is malformed"},
        {"{\"host\": \"mod-b\"}", "Missing parameter in delete member request"},
    };
    for (const Case &c : cases) {
        delivered.clear();
        // Unlike an invalid add request, an invalid delete request returns false. The failed
        // result is still published to the local subscribers, with an empty host name.
        EXPECT_FALSE(request(kDel, c.payload)) << c.payload;
        EXPECT_TRUE(log.wrote(c.message)) << c.payload;
        EXPECT_EQ(delivered, (std::vector<Message>{{kDel, R"({"result":false,"hostname":""})"}}));
    }
}

TEST_F(SystemTopics, StateAnswersGoToTheRequesterOnly) {
    // The payload of a state request plays no part in the answer.
    ASSERT_TRUE(request("$SYS/members/state", "ignored"));
    ASSERT_TRUE(request("$SYS/member/this", ""));
    // Before provisioning the member list is an empty array, and the module knows only its serial
    // number and host name.
    EXPECT_EQ(replies, (std::vector<Message>{{"$SYS/members/state", "[]"},
                                             {"$SYS/member/this", R"({"serialno":"QVX0000001","hostname":"mod-a"})"}}));
    provision();
    replies.clear();
    ASSERT_TRUE(request("$SYS/member/this", ""));
    ASSERT_EQ(replies.size(), 1u);
    // Once the module has a record of its own, the answer adds the fields from it, such as the
    // port and address set by provision(). The module counts as online with state 2 although no
    // step here set its state.
    EXPECT_EQ(replies[0].second, R"({"serialno":"QVX0000001","hostname":"mod-a","port":2002,)"
                                 R"("connection_method":"LAN","resolve_mechanism":"STATIC","local":true,)"
                                 R"("address":"192.0.2.1","state":2,"online":true,"ping":0})");
    // Nothing went to the other local subscribers during any of these requests.
    EXPECT_TRUE(delivered.empty());
}

TEST_F(SystemTopics, NotificationTopicsAskForNothing) {
    // Both names count as system topics, but a request on them changes nothing a subscriber or the
    // requester would see, and the connection stays open.
    EXPECT_TRUE(request("$SYS/provisioned", "{}"));
    EXPECT_TRUE(request("$SYS/broker/online", "{}"));
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(replies.empty());
}
