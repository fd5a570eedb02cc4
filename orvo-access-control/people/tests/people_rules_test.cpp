// The rules of users, badges and groups: group limits, the e-mail rule for
// passwords, the last user with a password, PINs, badge codes and lists.
#include "people_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using people_test::PeopleTest;

// Answers are compared through their "err" text and the tables through direct SQL, so a refused
// request is shown both to report its code and to leave the rows alone.
class Rules : public PeopleTest {
  protected:
    // json_object_get_string renders a number as text too, so callers compare with "65" whichever
    // way the code is sent. An answer without JSON or without "err" gives "", which differs from
    // the codes expected here.
    static std::string err(const HttpAnswer &a) {
        json_object *v = nullptr;
        return a.json && json_object_object_get_ex(a.json.get(), "err", &v) ? json_object_get_string(v) : "";
    }
    // Builds a one-element link array, the form in which a user body names its groups.
    static std::string ref(const std::string &id) { return "[{\"id\": \"" + id + "\"}]"; }
    // Uses EXPECT because gtest's ASSERT macros need a void function. After a failure the test
    // runs on, with "0" as the id if the answer has none.
    std::string create_user(const std::string &name, const std::string &extra = "", const std::string &groups = "[]") {
        HttpAnswer a = http("POST", "/apiv1/user/create", user_body(name, extra, groups).c_str());
        EXPECT_EQ(a.status, 200) << a.body << log_text();
        return id_of(a);
    }
};

// The group starts full, with two members of two, so the later requests differ just in whether the
// user is already linked to it.
TEST_F(Rules, GroupLimitsCountOnlyNewMembers) {
    const std::string first = create_user("One");
    const std::string second = create_user("Two");
    HttpAnswer group = http("POST", "/apiv1/group/create",
                            group_body("Pair", 2, "[{\"id\": \"" + first + "\"}, {\"id\": \"" + second + "\"}]").c_str());
    ASSERT_EQ(group.status, 200) << group.body;
    const std::string gid = id_of(group);

    // A third member does not fit; nothing of the user is stored.
    HttpAnswer third = http("POST", "/apiv1/user/create", user_body("Three", "", ref(gid)).c_str());
    // Two members against a limit of two leaves no room. The check runs before the insert, so the
    // count below stays at the first two users.
    EXPECT_EQ(third.status, 412);
    EXPECT_EQ(err(third), "65");
    EXPECT_EQ(number("SELECT COUNT(*) FROM user"), 2);
    EXPECT_NE(log_text().find("Group 'Pair' would exceed it's maximum members\n"), std::string::npos);

    // A member already in the full group may be updated with it.
    std::string body = user_body("One again", ", \"id\": \"" + first + "\"", ref(gid));
    // The id in the body lets the check find this user among the members of 'Pair', and that match
    // skips the size comparison. Without it, 2 >= 2 would refuse an update that adds nobody.
    HttpAnswer updated = http("PUT", "/apiv1/user/update", body.c_str());
    EXPECT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(json_object_get_string(json_object_object_get(updated.json.get(), "firstname")), std::string("One again"));

    // An unknown group cannot be checked: refused the same way.
    EXPECT_EQ(err(http("POST", "/apiv1/user/create", user_body("Four", "", ref("987654321")).c_str())), "65");

    // A group sent with more users than it allows.
    HttpAnswer crowded = http(
        "POST", "/apiv1/group/create",
        group_body("Solo", 1, "[{\"id\": \"" + first + "\"}, {\"id\": \"" + second + "\"}]").c_str());
    // Two users against a limit of one. The single row counted below is 'Pair', so the refused
    // group was not stored without its users either.
    EXPECT_EQ(crowded.status, 412);
    EXPECT_EQ(err(crowded), "65");
    EXPECT_EQ(number("SELECT COUNT(*) FROM grp"), 1);
}

TEST_F(Rules, PasswordsNeedAnEmailAndTheLastOneStays) {
    // user_body already sends an empty "email", so adding just a password reaches the e-mail rule
    // instead of failing on an absent member.
    HttpAnswer refused = http("POST", "/apiv1/user/create", user_body("Pat", ", \"password\": \"x\"").c_str());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(err(refused), "20");
    EXPECT_EQ(number("SELECT COUNT(*) FROM user"), 0);

    // The badge starts without a user and is given to the admin further down. Together with the
    // group link it gives the refused delete something it could wrongly take away.
    HttpAnswer badge = http("POST", "/apiv1/badge/create",
                            R"({"code": "K1", "type": 1, "active": true, "user": {"id": 0}})");
    ASSERT_EQ(badge.status, 200);
    HttpAnswer group = http("POST", "/apiv1/group/create", group_body("Ops", 5).c_str());
    // The extra members come after the empty "email" of user_body. json-c keeps the last value of
    // a repeated key, so the address given here is the one that counts.
    const std::string admin = create_user(
        "Admin", ", \"email\": \"a@example.org\", \"password\": \"secret\"", ref(id_of(group)));
    // The hash is stored, never answered.
    HttpAnswer read = http("GET", "/apiv1/user/" + admin);
    EXPECT_EQ(read.body.find("passwd"), std::string::npos);
    EXPECT_EQ(read.body.find("secret"), std::string::npos);
    EXPECT_NE(rows("SELECT passwd FROM user", 1)[0][0], "");
    ASSERT_EQ(http("PUT", "/apiv1/badge/update",
                   (R"({"id": ")" + id_of(badge) + R"(", "code": "K1", "type": 1, "active": true, "user": {"id": ")" +
                    admin + "\"}}")
                       .c_str())
                  .status,
              200);

    // The database call itself succeeds but keeps the row; the handler notices by reading the user
    // again, which turns into 412 with code 70.
    HttpAnswer last = http("DELETE", "/apiv1/user/delete", ("{\"id\": \"" + admin + "\"}").c_str());
    EXPECT_EQ(last.status, 412);
    EXPECT_EQ(err(last), "70");
    EXPECT_NE(log_text().find("Not allowed to remove last user with password\n"), std::string::npos);
    EXPECT_EQ(number("SELECT COUNT(*) FROM user"), 1);
    // Badge and group link must survive together with the user, otherwise a refused delete would
    // leave the last password holder stripped of both.
    EXPECT_EQ(number("SELECT COUNT(*) FROM badge WHERE user = " + admin), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM grp_user WHERE user = " + admin), 1);

    // With a second password holder the first may go.
    create_user("Deputy", ", \"email\": \"d@example.org\", \"password\": \"other\"");
    // Now two users hold a password, so removing the admin still leaves one. The single remaining
    // row is the deputy.
    EXPECT_EQ(http("DELETE", "/apiv1/user/delete", ("{\"id\": \"" + admin + "\"}").c_str()).status, 200);
    EXPECT_EQ(number("SELECT COUNT(*) FROM user"), 1);
}

TEST_F(Rules, PinsAreUniqueAndAnEmptyOneIsNone) {
    create_user("Nopin");
    create_user("Nopin too");
    // An empty PIN is stored as NULL, not as an empty string. A unique column accepts several
    // NULLs, whereas two empty strings would collide and the second user could not be created.
    EXPECT_EQ(rows("SELECT pin FROM user", 1), (std::vector<std::vector<std::string>>{{"NULL"}, {"NULL"}}));
    HttpAnswer pinned = http("POST", "/apiv1/user/create", user_body("Pinned", "", "[]", "[]", "4711").c_str());
    ASSERT_EQ(pinned.status, 200) << pinned.body;

    // "471" is a prefix of the stored "4711" and must not be found: the lookup compares whole
    // PINs. The empty PIN finds nobody although two users have none.
    const std::pair<const char *, bool> lookups[] = {{R"({"pin": ""})", false}, {R"({"pin": "4711"})", true},
                                                     {R"({"pin": "471"})", false}};
    for (const auto &[body, in_use] : lookups) {
        HttpAnswer a = http("POST", "/apiv1/user/pin_in_use", body);
        ASSERT_EQ(a.status, 200) << body;
        EXPECT_EQ(json_object_get_boolean(json_object_object_get(a.json.get(), "in_use")), in_use) << body;
    }
    // Leaving "pin" out is an error, unlike sending it empty, which is a valid question answered
    // with false.
    EXPECT_EQ(err(http("POST", "/apiv1/user/pin_in_use", "{}")), "20");

    // The PIN is unique in the table: the store fails and nothing is added.
    HttpAnswer twice = http("POST", "/apiv1/user/create", user_body("Copy", "", "[]", "[]", "4711").c_str());
    // No rule looks for the duplicate beforehand, so it surfaces as a database error (500, code
    // 30) and not as a refusal with 412. The three rows are the two users without a PIN and
    // 'Pinned'.
    EXPECT_EQ(twice.status, 500);
    EXPECT_EQ(err(twice), "30");
    EXPECT_EQ(number("SELECT COUNT(*) FROM user"), 3);
}

TEST_F(Rules, BadgeCodesListsAndLookups) {
    const std::string owner = create_user("Owner");
    // In the raw string \t reaches the JSON parser as an escape, so the code ends in a real tab.
    // Blanks at both ends are removed before storing.
    HttpAnswer blank = http("POST", "/apiv1/badge/create",
                            (R"({"code": "  A-1 \t", "type": 1, "active": true, "user": {"id": ")" + owner + "\"}}")
                                .c_str());
    ASSERT_EQ(blank.status, 200) << blank.body;
    EXPECT_EQ(rows("SELECT code FROM badge", 1), (std::vector<std::vector<std::string>>{{"A-1"}}));
    // The request named the owner by id alone; the answer carries the user's details, read back
    // from the database.
    json_object *user = json_object_object_get(blank.json.get(), "user");
    EXPECT_EQ(json_object_get_string(json_object_object_get(user, "firstname")), std::string("Owner"));
    HttpAnswer free_badge = http("POST", "/apiv1/badge/create",
                                 R"({"code": "B-2", "type": 1, "active": true, "user": {"id": 0}})");
    ASSERT_EQ(free_badge.status, 200);

    // "exists" asks for the badge and "in_use" for a user on it, so B-2, stored with user 0, gives
    // true and false. The padded A-1 shows that lookups trim as well.
    struct Lookup {
        const char *body;
        bool exists, in_use;
    } lookups[] = {{R"({"code": "A-1"})", true, true},
                   {R"({"code": " A-1  "})", true, true},
                   {R"({"code": "B-2"})", true, false},
                   {R"({"code": "C-3"})", false, false}};
    for (const Lookup &l : lookups) {
        HttpAnswer a = http("POST", "/apiv1/badge/exists", l.body);
        ASSERT_EQ(a.status, 200) << l.body;
        EXPECT_EQ(json_object_get_boolean(json_object_object_get(a.json.get(), "exists")), l.exists) << l.body;
        EXPECT_EQ(json_object_get_boolean(json_object_object_get(a.json.get(), "in_use")), l.in_use) << l.body;
    }

    // A code that exists is skipped and answers an empty badge in its place.
    HttpAnswer list = http("POST", "/apiv1/badge/create/list",
                           R"([{"code": "N-1", "type": 3, "active": true, "user": {"id": 0}},
                               {"code": " A-1", "type": 1, "active": true, "user": {"id": 0}},
                               {"code": "N-2", "type": 3, "active": false, "user": {"id": 0}}])");
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(json_object_array_length(list.json.get()), 3u) << list.body;
    // The second column is the id to expect, with "" standing for any id except "0". Positions
    // matter: the skipped entry keeps its place, so answers line up with the request.
    const char *expected[][2] = {{"N-1", ""}, {"", "0"}, {"N-2", ""}};
    for (size_t i = 0; i < 3; ++i) {
        json_object *b = json_object_array_get_idx(list.json.get(), i);
        EXPECT_EQ(json_object_get_string(json_object_object_get(b, "code")), std::string(expected[i][0]));
        const std::string id = json_object_get_string(json_object_object_get(b, "id"));
        if (*expected[i][1])
            EXPECT_EQ(id, expected[i][1]);
        else
            EXPECT_NE(id, "0");
    }
    // Two badges from before plus N-1 and N-2. The skipped entry asked for user 0, and the next
    // check shows that it did not take A-1 from its owner.
    EXPECT_EQ(number("SELECT COUNT(*) FROM badge"), 4);
    EXPECT_EQ(number("SELECT user FROM badge WHERE code = 'A-1'"), std::stoll(owner));

    // An object in place of the array gives 21, an array entry without "user" gives 20. Neither
    // adds a badge.
    EXPECT_EQ(err(http("POST", "/apiv1/badge/create/list", R"({"code": "X"})")), "21");
    EXPECT_EQ(err(http("POST", "/apiv1/badge/create/list", R"([{"code": "X", "type": 1, "active": true}])")), "20");
    EXPECT_EQ(number("SELECT COUNT(*) FROM badge"), 4);
}

TEST_F(Rules, UserSettingsRoundTrip) {
    HttpAnswer initial = http("GET", "/apiv1/user/config");
    ASSERT_EQ(initial.status, 200);
    // A fresh database answers both settings as false, and the exact length catches a setting
    // added to the answer unnoticed.
    EXPECT_EQ(json_object_object_length(initial.json.get()), 2) << initial.body;
    EXPECT_FALSE(json_object_get_boolean(json_object_object_get(initial.json.get(), "autopurge")));
    EXPECT_FALSE(json_object_get_boolean(json_object_object_get(initial.json.get(), "easyui")));
    HttpAnswer stored = http("PUT", "/apiv1/user/config", R"({"autopurge": true, "easyui": false})");
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(json_object_get_boolean(json_object_object_get(stored.json.get(), "autopurge")));
    EXPECT_EQ(rows("SELECT autopurge, easyui FROM user_config", 2), (std::vector<std::vector<std::string>>{{"1", "0"}}));
    // Both settings are required on a store, so a body with one of them is refused instead of
    // leaving the other at a default.
    EXPECT_EQ(err(http("PUT", "/apiv1/user/config", R"({"autopurge": false})")), "20");
}

} // namespace
