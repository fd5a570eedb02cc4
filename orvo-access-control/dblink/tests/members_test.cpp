// Which cluster members are controllers, their module ids, the election of
// the module that runs the purges, and the cached controller count.
#include "dblink/members.h"
#include "log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

TEST(Members, HostNameRuleAndModuleId) {
    struct Case {
        const char *hostname;
        const char *module_id; // null: not a controller
    };
    const Case cases[] = {
        {"0a1b2c3d.orvhw002.nimbra.local", "0a1b2c3dorvhw002"},
        {"0a1b2c3d.orvhw001.x", "0a1b2c3dorvhw001"},
        {"0a1b2c3d.orvhw001.", "0a1b2c3dorvhw001"},
        {"ffffffff.orvhw002.a.b.c", "fffffffforvhw002"},
        // The board type id may stand anywhere; the dots are what place it.
        {"orvhw001.abcdefgh.x", "orvhw001abcdefgh"},
        {"0a1b2c3d.orvhw001", nullptr},  // 17 characters, no second dot
        {"0a1b2c3d.orvhw00", nullptr},   // 16 characters
        {"0a1b2c3d.orvhw003.x", nullptr}, // not a known board
        {"0a1b2c3d-orvhw002.x", nullptr},
        {"0a1b2c3d.orvhw002-x", nullptr},
        {"a1b2c3d.orvhw002.xy", nullptr},  // dots one place early
        {"0a1b2c3dd.orvhw002.x", nullptr}, // dots one place late
        {"laptop.example.org", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hostname != nullptr ? c.hostname : "(null)");
        EXPECT_EQ(member_is_controller(c.hostname), c.module_id != nullptr);
        std::string id = "untouched";
        EXPECT_EQ(member_module_id(c.hostname, &id), c.module_id != nullptr);
        EXPECT_EQ(id, c.module_id != nullptr ? c.module_id : "untouched");
    }
}

TEST(Members, HostNameFillingTheWholeRecordIsReadWithinIt) {
    mdbp_member member{};
    std::string name = "0a1b2c3d.orvhw002.";
    name.resize(sizeof member.hostname, 'x');
    std::memcpy(member.hostname, name.data(), sizeof member.hostname); // no terminator
    std::string id;
    EXPECT_TRUE(member_module_id(member.hostname, &id));
    EXPECT_EQ(id, "0a1b2c3dorvhw002");
}

mdbp_member member(const char *hostname, bool online) {
    mdbp_member m{};
    std::snprintf(m.hostname, sizeof m.hostname, "%s", hostname);
    m.online = online;
    return m;
}

constexpr const char *kLocal = "0f000000orvhw002";

TEST(Members, ElectionTakesTheSmallestOnlineControllerByteWise) {
    struct Case {
        const char *what;
        std::vector<mdbp_member> members;
        const char *elected;
        const char *local = kLocal;
    };
    const std::vector<Case> cases = {
        // A module that runs alone is in no member list of its own.
        {"alone", {}, kLocal},
        {"alone beside hosts that are no controllers", {member("laptop.example.org", true)}, kLocal},
        {"alone without a module id yet", {}, "", ""},
        {"alone with a malformed module id", {}, "", "0f000000"},
        {"one", {member("0a1b2c3d.orvhw002.site", true)}, "0a1b2c3dorvhw002"},
        {"listed alone", {member("0f000000.orvhw002.site", true)}, kLocal},
        {"smallest wins whatever the order",
         {member("0c000000.orvhw002.site", true), member("0a000000.orvhw002.site", true),
          member("0b000000.orvhw001.site", true)},
         "0a000000orvhw002"},
        {"offline members do not count",
         {member("0a000000.orvhw002.site", false), member("0b000000.orvhw002.site", true)},
         "0b000000orvhw002"},
        {"all offline", {member("0a000000.orvhw002.site", false)}, ""},
        {"not listed while the site's modules are", {member("0a000000.orvhw002.site", true)}, "0a000000orvhw002"},
        {"other hosts do not count",
         {member("00000000-laptop", true), member("0b000000.orvhw002.site", true)},
         "0b000000orvhw002"},
        // Byte-wise: digits before upper case before lower case, and the
        // board type id decides between equal device ids.
        {"byte order",
         {member("a0000000.orvhw002.s", true), member("A0000000.orvhw002.s", true),
          member("90000000.orvhw002.s", true)},
         "90000000orvhw002"},
        {"board type breaks ties",
         {member("0a000000.orvhw002.s", true), member("0a000000.orvhw001.s", true)},
         "0a000000orvhw001"},
        {"bytes above 0x7f sort last",
         {member("\xe9" "0000000.orvhw002.s", true), member("z0000000.orvhw002.s", true)},
         "z0000000orvhw002"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(members_elect_first_online(c.members, c.local), c.elected);
    }
}

std::vector<mdbp_member> g_members;
bool g_status_fails = false;
int g_status_calls = 0;

int crafted_status(mdbp_member_handler handler, void *arg) {
    ++g_status_calls;
    if (g_status_fails)
        return 0;
    for (const mdbp_member &m : g_members)
        handler(&m, arg);
    return 1;
}

class MemberList : public ::testing::Test {
  protected:
    void SetUp() override {
        members_set_status_source(crafted_status);
        members_controller_count_drop();
        // An election that elects: a stretch without one starts afresh.
        g_status_fails = false;
        g_members = {member("0a000000.orvhw001.site", true)};
        std::string first;
        members_first_online_module("0a000000orvhw001", &first);
        g_members.clear();
        g_status_fails = false;
        g_status_calls = 0;
        log_.take();
    }
    void TearDown() override { members_set_status_source(nullptr); }
    LogCapture log_;
};

TEST_F(MemberList, PurgeRunsOnlyOnTheElectedModule) {
    g_members = {member("0b000000.orvhw002.site", true), member("0a000000.orvhw001.site", true),
                 member("00000000.orvhw002.site", false)};
    EXPECT_TRUE(members_autopurge_here(MEMBERS_PURGE_USERS, "0a000000orvhw001"));
    EXPECT_TRUE(members_autopurge_here(MEMBERS_PURGE_TICKETS, "0a000000orvhw001"));
    EXPECT_THAT(log_.take(), IsEmpty());

    EXPECT_FALSE(members_autopurge_here(MEMBERS_PURGE_USERS, "0b000000orvhw002"));
    EXPECT_FALSE(members_autopurge_here(MEMBERS_PURGE_TICKETS, "00000000orvhw002"));
    EXPECT_THAT(
        log_.take(),
        ElementsAre("[DEBUG][USER] Not autopurging expired users as module '0a000000orvhw001' will run it",
                    "[DEBUG][TICKET] Not autopurging expired tickets as module '0a000000orvhw001' will run it"));
    EXPECT_EQ(g_status_calls, 4) << "the list is asked for on every pass";
}

TEST_F(MemberList, AModuleAloneRunsThePurges) {
    // What the database daemon answers for a module that was never claimed.
    g_members = {};
    EXPECT_TRUE(members_autopurge_here(MEMBERS_PURGE_USERS, "0a000000orvhw001"));
    EXPECT_TRUE(members_autopurge_here(MEMBERS_PURGE_TICKETS, "0a000000orvhw001"));
    std::string first;
    ASSERT_TRUE(members_first_online_module("0a000000orvhw001", &first));
    EXPECT_EQ(first, "0a000000orvhw001");
    EXPECT_THAT(log_.take(), IsEmpty());
}

TEST_F(MemberList, NoPurgeWithoutOnlineControllerOrMemberListAndOneLineForIt) {
    const std::string none =
        "[WARN ][MODULE] No online module of the site is elected to run the purges and schedule scenarios";
    g_members = {member("0a000000.orvhw001.site", false)};
    EXPECT_FALSE(members_autopurge_here(MEMBERS_PURGE_USERS, "0a000000orvhw001"));
    EXPECT_FALSE(members_autopurge_here(MEMBERS_PURGE_USERS, ""));
    std::string first = "untouched";
    ASSERT_TRUE(members_first_online_module("0a000000orvhw001", &first));
    EXPECT_EQ(first, "");
    EXPECT_THAT(log_.take(), ElementsAre(none)) << "once, not on every pass";

    // Said again only after a module was elected in between.
    g_members = {member("0a000000.orvhw001.site", true)};
    EXPECT_TRUE(members_autopurge_here(MEMBERS_PURGE_USERS, "0a000000orvhw001"));
    g_members = {member("0a000000.orvhw001.site", false)};
    EXPECT_FALSE(members_autopurge_here(MEMBERS_PURGE_TICKETS, "0a000000orvhw001"));
    EXPECT_THAT(log_.take(), ElementsAre(none));

    g_status_fails = true;
    EXPECT_FALSE(members_autopurge_here(MEMBERS_PURGE_TICKETS, "0a000000orvhw001"));
    EXPECT_FALSE(members_first_online_module("0a000000orvhw001", &first));
    EXPECT_THAT(log_.take(),
                ElementsAre(MatchesRegex(R"(\[ERROR\]\[DB\] Error retrieving MDBP member status \(-?[0-9]+\): .*)"),
                            MatchesRegex(R"(\[ERROR\]\[DB\] Error retrieving MDBP member status .*)")));
}

TEST_F(MemberList, ControllerCountIsCachedUntilDroppedAndFailuresAreRetried) {
    g_members = {member("0a000000.orvhw001.site", true), member("0b000000.orvhw002.site", false),
                 member("laptop", true)};
    int count = -1;
    g_status_fails = true;
    EXPECT_FALSE(members_controller_count(&count));
    EXPECT_THAT(log_.take(), ElementsAre(MatchesRegex(R"(\[ERROR\]\[DB\] Error retrieving MDBP member status .*)")));
    g_status_fails = false;
    ASSERT_TRUE(members_controller_count(&count));
    EXPECT_EQ(count, 2) << "online or not";
    g_members.push_back(member("0c000000.orvhw002.site", true));
    ASSERT_TRUE(members_controller_count(&count));
    EXPECT_EQ(count, 2) << "cached";
    EXPECT_EQ(g_status_calls, 2);
    members_controller_count_drop();
    ASSERT_TRUE(members_controller_count(&count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(g_status_calls, 3);
}

} // namespace
