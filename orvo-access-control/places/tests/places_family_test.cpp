// The standard family of zones, schedules, cameras and counters over the
// real server and database: one table, the same steps for each entity.
#include "family_client.h"
#include "places_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using places_test::member;
using places_test::q;
using places_test::text_of;

const std::string kPeriod = q("{'repetition':4,'start':{'second':0,'minute':0,'hour':8,'day_in_week':-1,"
                              "'day_in_month':-1,'week':-1,'month':-1,'year':-1},'stop':{'second':0,'minute':0,"
                              "'hour':17,'day_in_week':-1,'day_in_month':-1,'week':-1,'month':-1,'year':-1},"
                              "'days':[1,2,3,4,5],'weeks':[],'months':[]}");

// The password is derived from the alias, so each stream in the test has its own.
std::string stream(const std::string &alias) {
    return q("{'alias':'" + alias + "','url':'rtsp://127.0.0.1/" + alias +
             "','auth':1,'username':'viewer','password':'pw-" + alias + "'}");
}

// The body of a create (id empty) or an update.
using BodyFn = std::function<std::string(const std::string &name, const std::string &id)>;

// An empty id yields no key at all, which lets one body builder serve both create and update. The
// trailing comma is there because another key follows in each body.
std::string with_id(const std::string &id) { return id.empty() ? "" : q("'id':'" + id + "',"); }

// One row of the table: word is both the path segment after /apiv1/ and the label in failure
// messages.
struct FamilyCase {
    const char *word;
    BodyFn body;
};

// The camera aliases come from the length of the name, so the two cameras of the test differ:
// "north gate A" has 12 characters and gives v12 and s12, "north side gate" has 15 and gives v15
// and s15. The later rename to "north gate B" keeps the length and so the aliases.
const FamilyCase kCases[] = {
    {"zone", [](const std::string &n,
                const std::string &id) { return "{" + with_id(id) + q("'name':'" + n + "','max_users':10}"); }},
    {"schedule",
     [](const std::string &n, const std::string &id) {
         return "{" + with_id(id) + q("'name':'" + n + "','enabled':true,'periods':[") + kPeriod + "]}";
     }},
    {"camera",
     [](const std::string &n, const std::string &id) {
         return "{" + with_id(id) + q("'name':'" + n + "','display_on_control_page':true,'video':") +
                stream("v" + std::to_string(n.size())) + q(",'still':") + stream("s" + std::to_string(n.size())) +
                q(",'passage':'0','zone':'0'}");
     }},
    {"counter", [](const std::string &n,
                   const std::string &id) { return "{" + with_id(id) + q("'name':'" + n + "','value':5}"); }},
};

class PlacesFamily : public places_test::PlacesServerTest {};

// Joins the names in array order with a semicolon after each, so one string comparison checks
// content, count and order together. A null array gives an empty string.
std::string names_of(json_object *array) {
    std::string names;
    for (size_t i = 0; array != nullptr && i < json_object_array_length(array); ++i)
        names += text_of(json_object_array_get_idx(array, i), "name") + ";";
    return names;
}

TEST_F(PlacesFamily, EveryStepOfTheFamilyForEachEntity) {
    for (const FamilyCase &c : kCases) {
        SCOPED_TRACE(c.word);
        const std::string base = std::string("/apiv1/") + c.word;

        // Both names contain "north" and "gate", but only this one has them side by side. The
        // search steps below depend on that difference.
        HttpAnswer first = http("POST", base + "/create", c.body("north gate A", "").c_str());
        ASSERT_EQ(first.status, 200) << first.body;
        const std::string id = text_of(first.json.get(), "id");
        ASSERT_FALSE(id.empty());
        // 0 is the id that a read of an unknown row answers, so a create must not return it.
        ASSERT_NE(id, "0");
        EXPECT_EQ(text_of(first.json.get(), "name"), "north gate A");
        HttpAnswer second = http("POST", base + "/create", c.body("north side gate", "").c_str());
        ASSERT_EQ(second.status, 200) << second.body;
        const std::string other = text_of(second.json.get(), "id");

        // Reads answer what create answered.
        HttpAnswer one = http("GET", base + "/" + id);
        EXPECT_EQ(one.status, 200);
        // Compares the serialised text, so the keys, their order and their values all have to
        // agree between create and read.
        EXPECT_STREQ(json_object_to_json_string(one.json.get()), json_object_to_json_string(first.json.get()));
        HttpAnswer all = http("GET", base + "/all");
        ASSERT_EQ(all.status, 200);
        EXPECT_NE(names_of(all.json.get()).find("north gate A;"), std::string::npos) << all.body;
        // An unknown id is not an error for a plain read: the answer is 200 with an object whose
        // id is 0 and whose name is empty.
        HttpAnswer unknown = http("GET", base + "/987654321");
        EXPECT_EQ(unknown.status, 200);
        EXPECT_EQ(text_of(unknown.json.get(), "id"), "0");
        EXPECT_EQ(text_of(unknown.json.get(), "name"), "");

        HttpAnswer updated = http("PUT", base + "/update", c.body("north gate B", id).c_str());
        ASSERT_EQ(updated.status, 200) << updated.body;
        EXPECT_EQ(text_of(updated.json.get(), "id"), id);
        // Read again in a new request, to show that the change was stored and not just echoed by
        // the update.
        EXPECT_EQ(text_of(http("GET", base + "/" + id).json.get(), "name"), "north gate B");

        // A quoted phrase is one keyword; bare words are each a keyword.
        EXPECT_EQ(names_of(http("POST", base + "/search", R"({"searchstring":"'north gate'"})").json.get()),
                  "north gate B;");
        // The words are given in reverse order, so both rows match only if each word is looked for
        // separately. The expected string also fixes the order of the results by name.
        EXPECT_EQ(names_of(http("POST", base + "/search", R"({"searchstring":"gate north"})").json.get()),
                  "north gate B;north side gate;");

        // Two rows match "north" and a page holds one, so page_count is 2 and page 1 shows
        // whichever row sorts first. Order 2 is ascending and puts "north gate B" first; order 1
        // is descending and puts "north side gate" first.
        for (auto [order, expected] : {std::pair{2, "north gate B;"}, std::pair{1, "north side gate;"}}) {
            std::string body = R"({"page_number":1,"items_per_page":1,"searchstring":"north",)"
                               R"("sort_rules":[{"column":"name","sort_order":)" +
                               std::to_string(order) + "}]}";
            HttpAnswer page = http("POST", base + "/page", body.c_str());
            ASSERT_EQ(page.status, 200) << page.body;
            EXPECT_EQ(names_of(member(page.json.get(), "data")), expected);
            EXPECT_EQ(text_of(page.json.get(), "page_count"), "2");
        }
        // Without sort_rules the request counts as incomplete and gets code 20. The next one is
        // complete but asks for page 0, and since pages start at 1 it gets code 21.
        HttpAnswer unsorted = http("POST", base + "/page", R"({"page_number":1,"items_per_page":1,"searchstring":""})");
        EXPECT_EQ(unsorted.status, 400);
        EXPECT_EQ(text_of(unsorted.json.get(), "err"), "20");
        HttpAnswer bad_page = http("POST", base + "/page",
                                   R"({"page_number":0,"items_per_page":1,"searchstring":"",)"
                                   R"("sort_rules":[{"column":"name","sort_order":2}]})");
        EXPECT_EQ(text_of(bad_page.json.get(), "err"), "21");

        // A single object where a list is expected is a wrong value, code 21, not a missing one.
        HttpAnswer bad_list = http("DELETE", base + "/delete/list", q("{'id':'" + id + "'}").c_str());
        EXPECT_EQ(bad_list.status, 400);
        EXPECT_EQ(text_of(bad_list.json.get(), "err"), "21");
        // A name alone is too little for each of the four entities, so the same body serves the
        // whole table.
        HttpAnswer missing = http("POST", base + "/create", R"({"name":"only a name"})");
        EXPECT_EQ(missing.status, 400) << missing.body;
        EXPECT_EQ(text_of(missing.json.get(), "err"), "20");

        HttpAnswer removed = http("DELETE", base + "/delete", q("{'id':'" + id + "'}").c_str());
        EXPECT_EQ(removed.status, 200);
        // Only the first two characters are compared, so anything after the empty object is
        // ignored.
        EXPECT_EQ(removed.body.substr(0, 2), "{}") << removed.body;
        EXPECT_EQ(text_of(http("GET", base + "/" + id).json.get(), "id"), "0");
        // The list holds objects with an id key, not bare ids.
        HttpAnswer list = http("DELETE", base + "/delete/list", q("[{'id':'" + other + "'}]").c_str());
        EXPECT_EQ(list.status, 200) << list.body;
        // Both rows were deleted by different routes, so no name with "north" may be left.
        EXPECT_EQ(names_of(http("GET", base + "/all").json.get()).find("north"), std::string::npos);
    }
}

} // namespace
