// The purge of expired temporary users: only on the module the member list
// elects, only when enabled, and never the last user with a password.
#include "db_test_support.hpp"

#include "dblink/members.h"
#include "db/config_db.h"
#include "db/user_db.h"
#include "people/user_autopurge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Two online controllers; the byte-wise smaller module id runs the purge.
int two_controllers(mdbp_member_handler handler, void *arg) {
    for (const char *host : {"bbbbbbbb.orvhw002.site", "aaaaaaaa.orvhw001.site"}) {
        mdbp_member m{};
        std::strncpy(m.hostname, host, sizeof m.hostname - 1);
        m.online = true;
        handler(&m, arg);
    }
    return 1;
}

class Autopurge : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        members_set_status_source(two_controllers);
    }
    void TearDown() override {
        members_set_status_source(nullptr);
        AccessDbTest::TearDown();
    }
    std::int64_t add(const char *name, std::int64_t temp_stop, const char *passwd = "") {
        UserRecord u;
        u.firstname = name;
        u.temp_start = temp_stop != 0 ? 1 : 0;
        u.temp_stop = temp_stop;
        u.passwd = passwd;
        EXPECT_TRUE(db_user_create(u)) << log_text();
        return u.id;
    }
    std::vector<std::vector<std::string>> names() { return rows("SELECT firstname FROM user ORDER BY firstname", 1); }
};

constexpr std::int64_t kNow = 1'800'000'000;
const char *const kElected = "aaaaaaaaorvhw001";
const char *const kOther = "bbbbbbbborvhw002";

TEST_F(Autopurge, OnlyTheElectedModulePurgesWhenEnabled) {
    add("expired", kNow - 10);
    add("at the limit", kNow);
    add("later", kNow + 10);
    add("permanent", 0);
    const std::vector<std::vector<std::string>> all = {{"at the limit"}, {"expired"}, {"later"}, {"permanent"}};

    // Disabled: nobody goes.
    EXPECT_FALSE(user_autopurge_round(kElected, kNow));
    EXPECT_NE(log_text().find("Autopurge is not enabled\n"), std::string::npos);
    EXPECT_EQ(names(), all);

    ASSERT_TRUE(db_user_config_update({true, false}));
    // Another module is elected: this one leaves the users alone.
    EXPECT_FALSE(user_autopurge_round(kOther, kNow));
    EXPECT_NE(log_text().find("Not autopurging expired users as module 'aaaaaaaaorvhw001' will run it\n"),
              std::string::npos);
    EXPECT_EQ(names(), all);

    EXPECT_TRUE(user_autopurge_round(kElected, kNow)) << log_text();
    EXPECT_EQ(names(), (std::vector<std::vector<std::string>>{{"later"}, {"permanent"}}));
    const std::string log = log_text();
    EXPECT_NE(log.find("Check if expired temporary users must be removed\n"), std::string::npos);
    EXPECT_NE(log.find("Expired users were automatically purged\n"), std::string::npos);

    // Far in the future only the permanent user is left.
    EXPECT_TRUE(user_autopurge_round(kElected, kNow * 2));
    EXPECT_EQ(names(), (std::vector<std::vector<std::string>>{{"permanent"}}));
}

TEST_F(Autopurge, TheLastUserWithPasswordStays) {
    ASSERT_TRUE(db_user_config_update({true, false}));
    add("operator", kNow - 5, "$hash");
    add("visitor", kNow - 5);
    EXPECT_TRUE(user_autopurge_round(kElected, kNow)) << log_text();
    EXPECT_EQ(names(), (std::vector<std::vector<std::string>>{{"operator"}}));
}

// A module that runs alone, as the test's own database daemons make it:
// the real member list holds no module, and this module purges.
TEST_F(Autopurge, AModuleAlonePurgesThroughTheRealMemberList) {
    members_set_status_source(nullptr);
    ASSERT_TRUE(db_user_config_update({true, false}));
    add("expired", kNow - 10);
    add("permanent", 0);
    EXPECT_TRUE(user_autopurge_round(kOther, kNow)) << log_text();
    EXPECT_EQ(names(), (std::vector<std::vector<std::string>>{{"permanent"}}));
    EXPECT_NE(log_text().find("Expired users were automatically purged\n"), std::string::npos);
}

} // namespace
