// The member store tells the links about every change of its records, after
// the change and outside its lock, so that the listener may read the store.
#include "members/member_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> hostnames(MemberStore &store) {
    std::vector<std::string> names;
    store.iterate([&](MemberRecord &record) { names.push_back(record.hostname); });
    return names;
}

TEST(MemberStoreListener, SeesEveryChangeAfterItHappened) {
    TempDir dir;
    LogCapture log;
    MemberStore store;
    std::vector<std::vector<std::string>> seen;
    store.set_listener([&] { seen.push_back(hostnames(store)); });

    ASSERT_TRUE(store.load(dir.file("members.json"), "mod-a"));
    ASSERT_TRUE(store.add(member_record("mod-a", 2002, 0, 0, "127.0.0.1")));
    ASSERT_TRUE(store.add(member_record("mod-b", 2002, 0, 0, "127.0.0.1")));
    ASSERT_TRUE(store.add(member_record("mod-c", 2002, 0, 1, "")));
    ASSERT_TRUE(store.remove("mod-b"));
    ASSERT_TRUE(store.reset(std::string_view("mod-c")));
    tul::JsonPtr members(json_tokener_parse(
        R"([{"hostname": "mod-d", "port": 1, "connection_method": "LAN", "resolve_mechanism": "DNS"}])"));
    ASSERT_TRUE(store.replace(members.get()));
    // Lookups and state changes of records are not changes of the set.
    store.find("mod-d", [](MemberRecord &record) { record.state = kMemberConnected; });
    EXPECT_TRUE(store.exists("mod-d"));

    const std::vector<std::vector<std::string>> expected = {
        {}, {"mod-a"}, {"mod-a", "mod-b"}, {"mod-a", "mod-b", "mod-c"}, {"mod-a", "mod-c"}, {"mod-c"}, {"mod-d"},
    };
    EXPECT_EQ(seen, expected);

    store.set_listener(nullptr);
    ASSERT_TRUE(store.add(member_record("mod-e", 2002, 0, 1, "")));
    EXPECT_EQ(seen.size(), expected.size());
}

} // namespace
