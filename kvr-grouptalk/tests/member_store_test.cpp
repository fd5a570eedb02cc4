// The member store on real files, and the member state objects the local
// daemons are given.
#include "members/member_codes.h"
#include "members/member_state.h"
#include "members/member_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

// Parses the file and prints it again without spaces, so a comparison depends on keys, values and
// their order but not on the layout on disk. A missing or malformed file gives a null document and
// the text "(unreadable)", which makes the calling expectation fail with a readable difference.
// The printed text belongs to the document, and it is copied into the returned string before the
// document is released.
std::string canonical(const std::string &path) {
    tul::JsonPtr document(json_object_from_file(path.c_str()));
    return document ? json_object_to_json_string_ext(document.get(), JSON_C_TO_STRING_PLAIN) : "(unreadable)";
}

// The text json-c returns lives inside the JSON object, so it is copied here and the result may
// outlive the object.
std::string plain(json_object *value) { return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN); }

// Names come back in iteration order, so the tests that compare this vector also check the order
// of the records.
std::vector<std::string> hostnames(MemberStore &store) {
    std::vector<std::string> names;
    store.iterate([&](MemberRecord &record) { names.push_back(record.hostname); });
    return names;
}

// One STATIC member with an address and one DNS member without, because the address is required
// just for STATIC members.
constexpr const char *kTwoMembers = R"([
  {"hostname": "mod-a", "port": 2002, "connection_method": "LAN", "resolve_mechanism": "STATIC",
   "address": "10.0.0.1"},
  {"hostname": "mod-b", "port": 2003, "connection_method": "BROKER", "resolve_mechanism": "DNS"}
])";

// The order of the fields matters: path is built by calling dir, so dir has to be declared first.
// GoogleTest makes a new fixture for each test, so no records carry over from one test to the
// next.
class MemberStoreTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir.file("members.json");
    MemberStore store;
    LogCapture log;
};

} // namespace

// NONE is a real connection method with the number -1, so an unknown name has to be reported as an
// empty optional and not as -1. Names are case-sensitive: "LAN" gives 0, "lan" gives nothing. In
// the other direction a number outside the range gives the text "UNKNOWN".
TEST(MemberCodes, NamesAndNumbers) {
    EXPECT_EQ(connection_method_from_name("NONE"), -1);
    EXPECT_EQ(connection_method_from_name("LAN"), 0);
    EXPECT_EQ(connection_method_from_name("BROKER"), 1);
    EXPECT_EQ(connection_method_from_name("lan"), std::nullopt);
    EXPECT_EQ(resolve_mechanism_from_name("STATIC"), 0);
    EXPECT_EQ(resolve_mechanism_from_name("DNS"), 1);
    EXPECT_EQ(resolve_mechanism_from_name("BROKER"), 2);
    EXPECT_EQ(resolve_mechanism_from_name("KVR-NETWORK-DISCOVERY"), 3);
    EXPECT_EQ(resolve_mechanism_from_name(""), std::nullopt);
    EXPECT_STREQ(connection_method_name(7), "UNKNOWN");
    EXPECT_STREQ(resolve_mechanism_name(-1), "UNKNOWN");
}

TEST_F(MemberStoreTest, LoadsMembersAndKnowsItself) {
    write_text(path, kTwoMembers);
    // The second argument is the module's own hostname. The record of that name counts as
    // connected straight after loading, while the other one starts disconnected.
    ASSERT_TRUE(store.load(path, "mod-b"));
    EXPECT_EQ(hostnames(store), (std::vector<std::string>{"mod-a", "mod-b"}));
    EXPECT_TRUE(log.wrote("Member 'mod-a' loaded from disk"));
    EXPECT_TRUE(store.exists("mod-a"));
    EXPECT_FALSE(store.exists("mod-c"));
    // -1 is neither of the two expected states, so a callback that did not run cannot pass for a
    // correct result.
    int own_state = -1;
    int other_state = -1;
    std::string address;
    ASSERT_TRUE(store.find("mod-b", [&](MemberRecord &record) { own_state = record.state; }));
    ASSERT_TRUE(store.find("mod-a", [&](MemberRecord &record) {
        other_state = record.state;
        address = record.address;
    }));
    EXPECT_EQ(own_state, kMemberConnected);
    EXPECT_EQ(other_state, kMemberDisconnected);
    EXPECT_EQ(address, "10.0.0.1");
    EXPECT_FALSE(store.find("mod-c", [](MemberRecord &) {}));
}

// These files are valid JSON that breaks the rules for members, and loading has to fail with a
// message naming the entry. Entries are counted from 1: in the third case the first member is
// complete and the second lacks its mechanism, so the message says "Member 2".
TEST_F(MemberStoreTest, InvalidFilesFailToLoad) {
    struct Case {
        const char *contents;
        const char *message;
    };
    const Case cases[] = {
        {R"({"hostname": "a"})", "Bad member store format on disk"},
        {R"([{"port": 1, "connection_method": "LAN", "resolve_mechanism": "DNS"}])",
         "Member 1 has no 'hostname' parameter"},
        {R"([{"hostname": "a", "port": 1, "connection_method": "LAN", "resolve_mechanism": "DNS"},
            {"hostname": "b", "port": 1, "connection_method": "LAN"}])",
         "Member 2 has no 'resolve_mechanism' parameter"},
        {R"([{"hostname": "a", "port": 65536, "connection_method": "LAN", "resolve_mechanism": "DNS"}])",
         "Port number of member 1 is invalid, got 65536 and exected [0, 65535]"},
        {R"([{"hostname": "a", "port": -1, "connection_method": "LAN", "resolve_mechanism": "DNS"}])",
         "Port number of member 1 is invalid, got -1 and exected [0, 65535]"},
        {R"([{"hostname": "a", "port": 1, "connection_method": "WIFI", "resolve_mechanism": "DNS"}])",
         "Connection method (WIFI) of member 1 is invalid"},
        {R"([{"hostname": "a", "port": 1, "connection_method": "LAN", "resolve_mechanism": "MDNS"}])",
         "Resolve mechanism (MDNS) of member 1 is invalid"},
        {R"([{"hostname": "a", "port": 1, "connection_method": "LAN", "resolve_mechanism": "STATIC"}])",
         "Member 1 has no 'address' parameter"},
    };
    for (const Case &c : cases) {
        write_text(path, c.contents);
        EXPECT_FALSE(store.load(path, "self")) << c.contents;
        EXPECT_TRUE(log.wrote(c.message)) << c.contents;
        // A failed load keeps nothing, not even the valid members read before the bad one, as the
        // case with the good first member shows.
        EXPECT_EQ(store.size(), 0u);
    }
}

// Text that is not JSON at all is handled differently from a bad member: load succeeds, logs the
// reset and puts an empty array on disk. If the broken text were still there, canonical would
// return "(unreadable)".
TEST_F(MemberStoreTest, UnreadableFileStartsEmpty) {
    write_text(path, "[{\"hostname\":");
    ASSERT_TRUE(store.load(path, "self"));
    EXPECT_TRUE(log.wrote("Corrupted member store on disk, resetting to empty store"));
    EXPECT_EQ(canonical(path), "[]");
}

TEST_F(MemberStoreTest, SavedFileHoldsTheAddressOnlyForStaticMembers) {
    // The test has written nothing to this path yet, and loading still succeeds with an empty
    // store.
    ASSERT_TRUE(store.load(path, "self"));
    ASSERT_TRUE(store.add(member_record("self", 2002, kConnectionLan, kResolveStatic, "192.168.1.5")));
    // This record carries an address, but its mechanism is not STATIC, so the address must be
    // missing from the saved text below.
    ASSERT_TRUE(store.add(member_record("peer", 2003, kConnectionNone, kResolveDiscovery, "10.9.9.9")));
    EXPECT_EQ(canonical(path),
              R"([{"hostname":"self","port":2002,"connection_method":"LAN","resolve_mechanism":"STATIC",)"
              R"("address":"192.168.1.5"},{"hostname":"peer","port":2003,"connection_method":"NONE",)"
              R"("resolve_mechanism":"KVR-NETWORK-DISCOVERY"}])");
    // canonical drops the layout, so the raw text is searched for an indented line instead.
    EXPECT_NE(read_text(path).find("\n  "), std::string::npos) << "pretty-printed";
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask leaves the permission bits and drops the file type. The member file may be read and
    // written by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second store on the same path sees both members in the order they were added, though the
    // test called nothing but add. So add writes the file itself.
    MemberStore restarted;
    ASSERT_TRUE(restarted.load(path, "self"));
    EXPECT_EQ(hostnames(restarted), (std::vector<std::string>{"self", "peer"}));
}

// 63 and 45 characters are what fits, with a closing NUL, into the 64-byte hostname and 46-byte
// address fields of the member packets.
TEST_F(MemberStoreTest, TextsAreCutToTheirSizes) {
    const MemberRecord record = member_record(std::string(80, 'h'), 1, kConnectionLan, kResolveStatic,
                                              std::string(60, '1'));
    EXPECT_EQ(record.hostname.size(), 63u);
    EXPECT_EQ(record.address.size(), 45u);
}

TEST_F(MemberStoreTest, RemoveResetAndReplace) {
    write_text(path, kTwoMembers);
    ASSERT_TRUE(store.load(path, "mod-b"));
    MemberRecord taken;
    // The optional second argument receives the removed record. Removing the same name again
    // returns false.
    ASSERT_TRUE(store.remove("mod-a", &taken));
    EXPECT_EQ(taken.address, "10.0.0.1");
    EXPECT_FALSE(store.remove("mod-a"));
    EXPECT_EQ(hostnames(store), std::vector<std::string>{"mod-b"});

    ASSERT_TRUE(store.add(member_record("mod-c", 1, kConnectionLan, kResolveDns, "")));
    // reset keeps just the named member. With no name, as below, it empties the store and the file
    // as well.
    ASSERT_TRUE(store.reset("mod-c"));
    EXPECT_EQ(hostnames(store), std::vector<std::string>{"mod-c"});
    ASSERT_TRUE(store.reset(std::nullopt));
    EXPECT_EQ(canonical(path), "[]");

    tul::JsonPtr members(json_tokener_parse(kTwoMembers));
    ASSERT_TRUE(store.replace(members.get()));
    EXPECT_EQ(hostnames(store), (std::vector<std::string>{"mod-a", "mod-b"}));
    // Loading the file into a fresh store shows that replace saved the new set and did not just
    // change it in memory.
    MemberStore restarted;
    ASSERT_TRUE(restarted.load(path, "mod-b"));
    EXPECT_EQ(restarted.size(), 2u);
}

TEST_F(MemberStoreTest, StateObjectsTellTheModuleFromTheOthers) {
    write_text(path, kTwoMembers);
    ASSERT_TRUE(store.load(path, "mod-b"));
    const Identity self{"mod-b", "QVX0001", "192.0.2.7"};
    tul::JsonPtr states = member_state_array(store, self);
    EXPECT_EQ(plain(states.get()),
              R"([{"hostname":"mod-a","port":2002,"connection_method":"LAN","resolve_mechanism":"STATIC",)"
              R"("local":false,"address":"10.0.0.1","state":0,"online":false,"ping":0},)"
              R"({"hostname":"mod-b","port":2003,"connection_method":"BROKER","resolve_mechanism":"DNS",)"
              R"("local":true,"address":"192.0.2.7","state":2,"online":true,"ping":0}])");

    // A member seen recently is online, one seen 6 s ago no longer.
    const auto now = std::chrono::steady_clock::now();
    store.find("mod-a", [&](MemberRecord &record) {
        // The time is taken once and passed in, so the result does not depend on how fast the test
        // runs. At 5900 ms the member is online; 100 ms later, at exactly 6000 ms, it is not, so
        // the limit itself already counts as offline.
        record.last_seen = now - std::chrono::milliseconds(5900);
        record.ping_ms = 12;
    });
    store.find("mod-a", [&](MemberRecord &record) { EXPECT_TRUE(member_online(record, now)); });
    store.find("mod-a", [&](MemberRecord &record) {
        EXPECT_FALSE(member_online(record, now + std::chrono::milliseconds(100)));
    });

    // The module's own object has the same keys as its array entry, with the serial number put in
    // front.
    tul::JsonPtr own = member_state_this(store, self);
    EXPECT_EQ(plain(own.get()),
              R"({"serialno":"QVX0001","hostname":"mod-b","port":2003,"connection_method":"BROKER",)"
              R"("resolve_mechanism":"DNS","local":true,"address":"192.0.2.7","state":2,"online":true,"ping":0})");

    // A module that is not in the store still gets an object, but with its serial number and
    // hostname alone. The empty serial number is written and not left out.
    const Identity stranger{"mod-z", "", "127.0.0.1"};
    tul::JsonPtr alone = member_state_this(store, stranger);
    EXPECT_EQ(plain(alone.get()), R"({"serialno":"","hostname":"mod-z"})");
}
