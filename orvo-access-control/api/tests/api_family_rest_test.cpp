// The REST half of the entity family through a real server on loopback,
// with curl as the client and an in-memory entity behind it.
#include "family_client.h"
#include "memory_entity.h"

#include <libmdbp/uid.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t kA = 7'100'000'000'000'000'123; // beyond what a double holds exactly
constexpr int64_t kB = -42;
constexpr int64_t kC = 3;
constexpr int64_t kZero = 0; // a real row, as the uncontrolled zone is

// Gives "(absent)" both for a body that is not JSON and for a missing key. The text belongs to the
// JSON value and is copied into the returned string.
std::string field(const HttpAnswer &a, const char *key) {
    json_object *value = nullptr;
    if (!a.json || !json_object_object_get_ex(a.json.get(), key, &value))
        return "(absent)";
    return json_object_get_string(value);
}

// Builds the exact text of one row with the keys in the order in which MemoryEntity::row_json adds
// them. Nothing is escaped, so names and notes used with it must hold no quotes or backslashes.
std::string row(int64_t id, const char *name, const char *note) {
    return R"({"id":")" + std::to_string(id) + R"(","name":")" + name + R"(","note":")" + note + R"("})";
}

// Here the code is a bare number, while ids in rows are quoted text.
std::string error_body(int code, const char *info) {
    return R"({"err":)" + std::to_string(code) + R"(,"info":")" + info + R"("})";
}

// All tests talk to one server in this process and to the same two entities, so each test has to
// begin from rows set anew.
class FamilyRest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so without a server no request is
    // tried. The resets also drop a failure or a forgotten write that an earlier test left
    // switched on.
    void SetUp() override {
        ASSERT_NE(family_server_port(), 0);
        // The rows are given out of id order on purpose: the answers are expected in ascending
        // order, -42, 0, 3 and then kA.
        widgets.reset({{kA, "alpha", "first"}, {kB, "beta", ""}, {kC, "gamma", "x"}, {kZero, "uncontrolled", ""}});
        gadgets.reset({{kA, "cog", ""}});
    }
    // Compares the whole body, so an extra key or leftovers of a half-built answer fail as well.
    // The last argument only names the case in the message.
    void expect_error(const HttpAnswer &a, int code, int status, const char *info, const std::string &what) {
        EXPECT_EQ(a.status, status) << what;
        EXPECT_EQ(a.body, error_body(code, info)) << what;
    }
};

TEST_F(FamilyRest, ReadsAllAndById) {
    HttpAnswer all = http("GET", "/apiv1/widget/all");
    EXPECT_EQ(all.status, 200);
    // The ids must come back as quoted text with all their digits. Passed through a double, the
    // last digits of kA would change.
    EXPECT_EQ(all.body, "[" + row(kB, "beta", "") + "," + row(kZero, "uncontrolled", "") + "," +
                            row(kC, "gamma", "x") + "," + row(kA, "alpha", "first") + "]");

    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/apiv1/widget/" + std::to_string(kA), 200, row(kA, "alpha", "first")},
        {"/apiv1/widget/-42", 200, row(kB, "beta", "")},
        // An unknown id is no error: the answer has id 0 and empty fields.
        {"/apiv1/widget/99", 200, row(0, "", "")},
        {"/apiv1/widget/-1234567890123456789", 200, row(0, "", "")},
        // The id pattern: no letters, at most 19 digits.
        {"/apiv1/widget/abc", 404, ""},
        {"/apiv1/widget/12345678901234567890", 404, ""},
    };
    for (const Case &c : cases) {
        HttpAnswer a = http("GET", c.path);
        EXPECT_EQ(a.status, c.status) << c.path;
        // For a 404 only the status matters here; its body is left unchecked.
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.body) << c.path;
        }
    }

    // An entity with UUID ids takes both forms of the same id.
    char uuid[37];
    // The buffer of 37 bytes holds the 36 characters of a UUID and the closing zero.
    mdbp_uid_to_uuid(uuid, kA);
    for (const std::string &id : {std::string(uuid), std::to_string(kA)}) {
        HttpAnswer a = http("GET", "/apiv1/gadget/" + id);
        EXPECT_EQ(a.status, 200) << id;
        EXPECT_EQ(a.body, row(kA, "cog", "")) << id;
    }
    // One character too many, after the id or before it, must miss the route: the pattern has to
    // match the whole last part of the path.
    EXPECT_EQ(http("GET", "/apiv1/gadget/" + std::string(uuid) + "0").status, 404);
    EXPECT_EQ(http("GET", "/apiv1/gadget/x" + std::string(uuid)).status, 404);
}

TEST_F(FamilyRest, CreateAndUpdateAnswerTheStoredObject) {
    // The store cuts names: the answer is what was stored, not what was sent.
    HttpAnswer created = http("POST", "/apiv1/widget/create", R"({"name":"a rather long name","note":"n"})");
    ASSERT_EQ(created.status, 200) << created.body;
    // The new id is not known in advance, so it is read from the answer and then used to build the
    // expected row.
    const int64_t id = mdbp_str_to_uid(field(created, "id").c_str());
    ASSERT_NE(id, 0) << created.body;
    // The name is cut to 12 bytes, so "a rather long name" becomes "a rather lon". The line below
    // checks that the store holds the same text as the answer.
    EXPECT_EQ(created.body, row(id, "a rather lon", "n"));
    EXPECT_EQ(widgets.name_of(id), "a rather lon");

    HttpAnswer updated = http("PUT", "/apiv1/widget/update", (R"({"id":")" + std::to_string(kA) +
                                                              R"(","name":"renamed for good"})").c_str());
    EXPECT_EQ(updated.status, 200);
    // The cut after 12 bytes leaves a space at the end of "renamed for ". The note was not sent,
    // so it keeps its old value "first".
    EXPECT_EQ(updated.body, row(kA, "renamed for ", "first"));
    // A numeric id is an id too.
    updated = http("PUT", "/apiv1/widget/update", R"({"id":-42,"note":"b"})");
    // Only the note was sent this time, and the name stays "beta".
    EXPECT_EQ(updated.body, row(kB, "beta", "b"));

    // The entity without update has no route for it.
    EXPECT_EQ(http("PUT", "/apiv1/gadget/update", R"({"id":"1"})").status, 404);
}

// Code 20 stands for a key that is absent or null, code 21 for a value of the wrong type or an id
// that cannot be read. In the list cases the first element is good, so a handler that deleted
// while still reading would lose row 3.
TEST_F(FamilyRest, RefusesBadBodies) {
    struct Case {
        const char *method;
        const char *path;
        const char *body;
        int code;
    };
    const Case cases[] = {
        {"POST", "/apiv1/widget/create", R"({"note":"no name"})", 20},
        {"POST", "/apiv1/widget/create", R"({"name":null})", 20},
        {"POST", "/apiv1/widget/create", R"(["name"])", 21},
        {"PUT", "/apiv1/widget/update", R"({"name":"no id"})", 20},
        {"PUT", "/apiv1/widget/update", R"({"id":"abc","name":"x"})", 21},
        {"PUT", "/apiv1/widget/update", R"({"id":{},"name":"x"})", 21},
        {"POST", "/apiv1/widget/search", R"({})", 20},
        {"POST", "/apiv1/widget/search", R"({"searchstring":5})", 21},
        {"DELETE", "/apiv1/widget/delete", R"({})", 20},
        {"DELETE", "/apiv1/widget/delete", R"([{"id":"3"}])", 21},
        // Text that is not an id must not act on id 0.
        {"DELETE", "/apiv1/widget/delete", R"({"id":"zero"})", 21},
        {"DELETE", "/apiv1/widget/delete/list", R"({"id":"3"})", 21},
        {"DELETE", "/apiv1/widget/delete/list", R"("3")", 21},
        {"DELETE", "/apiv1/widget/delete/list", R"([{"id":"3"},{}])", 20},
        {"DELETE", "/apiv1/widget/delete/list", R"([{"id":"3"},"4"])", 21},
    };
    for (const Case &c : cases) {
        HttpAnswer a = http(c.method, c.path, c.body);
        // Both codes answer with status 400, so only the code and its text tell the two apart.
        expect_error(a, c.code, 400, c.code == 20 ? "Missing parameter" : "Bad parameter",
                     std::string(c.path) + " " + c.body);
    }
    // Still the four rows of SetUp: no refused create added one, and no refused delete took one
    // away.
    EXPECT_EQ(widgets.size(), 4u);
    EXPECT_TRUE(widgets.has(kZero));
    EXPECT_TRUE(widgets.has(kC)); // the list with a bad element deleted nothing
}

// The search looks at names only. "beta", "gamma" and "alpha" contain an "a" while "uncontrolled"
// does not, so three rows are found, in order of id.
TEST_F(FamilyRest, SearchAndPage) {
    HttpAnswer found = http("POST", "/apiv1/widget/search", R"({"searchstring":"a"})");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, "[" + row(kB, "beta", "") + "," + row(kC, "gamma", "x") + "," +
                              row(kA, "alpha", "first") + "]");
    EXPECT_EQ(http("POST", "/apiv1/widget/search", R"({"searchstring":"none"})").body, "[]");

    // Sort order 2 is ascending, which gives alpha, beta, gamma. With two rows a page, page 2
    // holds only gamma, and three hits make (3 + 2 - 1) / 2 = 2 pages.
    HttpAnswer page = http("POST", "/apiv1/widget/page",
                           R"({"page_number":2,"items_per_page":2,"searchstring":"a",)"
                           R"("sort_rules":[{"column":"name","sort_order":2}]})");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, R"({"data":[)" + row(kC, "gamma", "x") + R"(],"page_count":2})");
    // What the entity received is checked as well as the answer, so a field lost between the body
    // and the operation would show.
    const PageRequest seen = widgets.last_page();
    EXPECT_EQ(seen.page_number, 2);
    EXPECT_EQ(seen.items_per_page, 2);
    EXPECT_EQ(seen.searchstring, "a");
    ASSERT_EQ(seen.sort_rules.size(), 1u);
    EXPECT_EQ(seen.sort_rules[0].column, "name");
    EXPECT_EQ(seen.sort_rules[0].sort_order, 2);

    // No rules, and a page past the end.
    page = http("POST", "/apiv1/widget/page",
                R"({"page_number":9,"items_per_page":10,"searchstring":"","sort_rules":[]})");
    // The empty search text matches all four rows, which fit on one page of ten. Page 9 would
    // start at row 80, so the data is empty while page_count still tells the truth.
    EXPECT_EQ(page.body, R"({"data":[],"page_count":1})");
}

// A missing key gives 20; a wrong type, a fraction or a number out of range gives 21. The lower
// limits matter to MemoryEntity::page, which divides by items_per_page and subtracts 1 from
// page_number before going over to unsigned values.
TEST_F(FamilyRest, RefusesBadPageRequests) {
    // Valid rules shared by the cases that test another key, so that the rules are not what gets
    // refused there.
    const std::string rules = R"("sort_rules":[{"column":"name","sort_order":1}])";
    struct Case {
        std::string body;
        int code;
    };
    const Case cases[] = {
        {R"({"items_per_page":2,"searchstring":"",)" + rules + "}", 20},
        {R"({"page_number":1,"searchstring":"",)" + rules + "}", 20},
        {R"({"page_number":1,"items_per_page":2,"searchstring":""})", 20},
        {R"({"page_number":1,"items_per_page":2,)" + rules + "}", 20},
        {R"({"page_number":0,"items_per_page":2,"searchstring":"",)" + rules + "}", 21},
        {R"({"page_number":-1,"items_per_page":2,"searchstring":"",)" + rules + "}", 21},
        {R"({"page_number":1,"items_per_page":0,"searchstring":"",)" + rules + "}", 21},
        {R"({"page_number":"two","items_per_page":2,"searchstring":"",)" + rules + "}", 21},
        {R"({"page_number":1.5,"items_per_page":2,"searchstring":"",)" + rules + "}", 21},
        {R"({"page_number":1,"items_per_page":2,"searchstring":"","sort_rules":{}})", 21},
        {R"({"page_number":1,"items_per_page":2,"searchstring":"","sort_rules":[{"sort_order":1}]})", 20},
        {R"({"page_number":1,"items_per_page":2,"searchstring":"","sort_rules":[{"column":"name"}]})", 20},
        {R"({"page_number":1,"items_per_page":2,"searchstring":"","sort_rules":[{"column":"name","sort_order":3}]})",
         21},
        {R"({"page_number":1,"items_per_page":2,"searchstring":"","sort_rules":[{"column":7,"sort_order":1}]})", 21},
        {R"([1,2])", 21},
    };
    for (const Case &c : cases)
        expect_error(http("POST", "/apiv1/widget/page", c.body.c_str()), c.code, 400,
                     c.code == 20 ? "Missing parameter" : "Bad parameter", c.body);
    EXPECT_EQ(widgets.last_page().searchstring, ""); // the store was never asked
    // SetUp left an empty request behind. One with rules that had reached the store would have
    // left them here.
    EXPECT_TRUE(widgets.last_page().sort_rules.empty());
}

TEST_F(FamilyRest, Deletes) {
    HttpAnswer a = http("DELETE", "/apiv1/widget/delete", (R"({"id":")" + std::to_string(kA) + R"("})").c_str());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{}");
    EXPECT_FALSE(widgets.has(kA));

    // One id is sent as text and one as a number; both forms may stand in the same list.
    a = http("DELETE", "/apiv1/widget/delete/list", R"([{"id":"-42"},{"id":3}])");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{}");
    // The operation must get the ids in the order in which they were sent.
    EXPECT_EQ(widgets.last_ids(), (std::vector<int64_t>{kB, kC}));
    // Of the four rows, kA went with the single delete and -42 and 3 with the list, so only the
    // row with id 0 is left.
    EXPECT_EQ(widgets.size(), 1u);

    a = http("DELETE", "/apiv1/widget/delete/list", "[]");
    EXPECT_EQ(a.body, "{}");
    // The list before this one had left two ids here, so an empty result shows that the operation
    // did run, with no ids.
    EXPECT_TRUE(widgets.last_ids().empty());
}

// Sends each of the eight operations a valid request under five injected results, 40 requests in
// all, so that an error can come only from the operation itself. An unlisted code such as 77 keeps
// its number and gets "Unknown" with status 500.
TEST_F(FamilyRest, FailingOperationsAnswerTheirCode) {
    const std::string id = std::to_string(kA);
    const std::string by_id = R"({"id":")" + id + R"("})";
    const std::string page = R"({"page_number":1,"items_per_page":2,"searchstring":"","sort_rules":[]})";
    struct Case {
        Op op;
        const char *method;
        std::string path;
        std::string body;
    };
    const Case cases[] = {
        {Op::all, "GET", "/apiv1/widget/all", ""},
        {Op::get, "GET", "/apiv1/widget/" + id, ""},
        {Op::create, "POST", "/apiv1/widget/create", R"({"name":"n"})"},
        {Op::update, "PUT", "/apiv1/widget/update", by_id},
        {Op::search, "POST", "/apiv1/widget/search", R"({"searchstring":""})"},
        {Op::page, "POST", "/apiv1/widget/page", page},
        {Op::remove, "DELETE", "/apiv1/widget/delete", by_id},
        {Op::remove_list, "DELETE", "/apiv1/widget/delete/list", "[" + by_id + "]"},
    };
    struct Code {
        int injected, code, status;
        const char *info;
    };
    // Running out of memory inside an operation is a system error, and the
    // server goes on serving.
    for (const Code &code :
         {Code{30, 30, 500, "Database error"}, Code{60, 60, 404, "Object not found"},
          Code{65, 65, 412, "Limits reached"}, Code{77, 77, 500, "Unknown"},
          Code{MemoryEntity::kThrow, 50, 500, "System error"}}) {
        // The entity checks for an injected failure before it touches its rows, so kA outlives the
        // failing deletes and the same requests work for the next code.
        for (const Case &c : cases) {
            widgets.fail(c.op, code.injected);
            // An empty body is passed as null, so the GET requests go out without one.
            HttpAnswer a = http(c.method, c.path, c.body.empty() ? nullptr : c.body.c_str());
            expect_error(a, code.code, code.status, code.info, c.path + " " + std::to_string(code.injected));
        }
    }
    widgets.fail(Op::none);
    EXPECT_TRUE(widgets.has(kA));
}

// Create and update answer with the object read back from the store, so they can fail after the
// write has succeeded. The error then does not mean that nothing was written.
TEST_F(FamilyRest, AFailedReReadIsADatabaseError) {
    // The row is written, but reading it back fails.
    widgets.fail(Op::get);
    expect_error(http("POST", "/apiv1/widget/create", R"({"name":"kept"})"), 30, 500, "Database error", "create");
    expect_error(http("PUT", "/apiv1/widget/update", R"({"id":"3","name":"kept too"})"), 30, 500, "Database error",
                 "update");
    // Four rows from SetUp and the one just created: the write stands although the client was told
    // of an error.
    EXPECT_EQ(widgets.size(), 5u);
    EXPECT_EQ(widgets.name_of(kC), "kept too");

    // The row is gone by the time it is read back: id 0 is no stored object.
    widgets.fail(Op::none);
    // Create now reports success and hands out an id but stores no row, so reading that id back
    // gives an object with id 0.
    widgets.forget_writes(true);
    expect_error(http("POST", "/apiv1/widget/create", R"({"name":"lost"})"), 30, 500, "Database error", "vanished");
}

} // namespace
