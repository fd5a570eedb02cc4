// The standard family of users, badges and groups over a real server and
// a real database: one table of cases run through every operation.
#include "people_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

using people_test::PeopleTest;

// One row of the table below. The bodies are functions, so each is built when its case runs and
// not when the table is set up.
struct FamilyCase {
    const char *word;
    // Create bodies of two rows; the first is found by the search.
    std::function<std::string()> first, second;
    const char *field;        // a text field that the update changes
    std::string searchstring; // a quoted phrase that names only the first
    const char *sort_column;
    const char *table; // where deletes are checked
};

// Gives "" when the answer is no JSON or lacks the key. Numbers come back as text, which is why
// error codes are compared with strings such as "20".
std::string get_text(const HttpAnswer &a, const char *key) {
    json_object *v = nullptr;
    return a.json && json_object_object_get_ex(a.json.get(), key, &v) ? json_object_get_string(v) : "";
}

// The body with the field changed and the id added.
std::string changed(const HttpAnswer &stored, const char *field, const std::string &value) {
    // A round trip through text makes a deep copy, so the stored answer stays unchanged and can
    // serve again for the update that restores the field. Adding an existing key replaces its
    // value.
    tul::JsonPtr copy(json_tokener_parse(json_object_to_json_string(stored.json.get())));
    json_object_object_add(copy.get(), field, json_object_new_string(value.c_str()));
    return json_object_to_json_string(copy.get());
}

class Family : public PeopleTest {};

TEST_F(Family, EveryOperationOfEveryEntity) {
    // Each search phrase fits one row only: '100 blue' is part of "C-100 blue" but not of "C-200".
    // The user and group phrases are in lower case while the names are not, so the search must
    // ignore case.
    const FamilyCase cases[] = {
        {"user", [] { return user_body("Ada Mary"); }, [] { return user_body("Bob"); }, "firstname", "'ada mary'",
         "firstname", "user"},
        {"badge", [] { return std::string(R"({"code": "C-100 blue", "type": 1, "active": true, "user": {"id": 0}})"); },
         [] { return std::string(R"({"code": "C-200", "type": 2, "active": false, "user": {"id": 0}})"); }, "code",
         "'100 blue'", "code", "badge"},
        {"group", [] { return group_body("Night shift", 5); }, [] { return group_body("Day", 5); }, "name",
         "'night shift'", "name", "grp"},
    };
    for (const FamilyCase &c : cases) {
        // All cases run through the same lines; the trace adds the entity's word to each failure.
        SCOPED_TRACE(c.word);
        const std::string base = std::string("/apiv1/") + c.word;
        HttpAnswer first = http("POST", base + "/create", c.first().c_str());
        // Asserted, not just expected, because the steps below need the ids of both rows.
        ASSERT_EQ(first.status, 200) << first.body << log_text();
        HttpAnswer second = http("POST", base + "/create", c.second().c_str());
        ASSERT_EQ(second.status, 200) << second.body;
        const std::string id = id_of(first);
        ASSERT_NE(id, "0");
        ASSERT_NE(id_of(second), id);

        // By id: the stored object; an unknown id reads as id 0.
        HttpAnswer got = http("GET", base + "/" + id);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(get_text(got, c.field), get_text(first, c.field));
        EXPECT_EQ(id_of(http("GET", base + "/123456789")), "0");
        HttpAnswer all = http("GET", base + "/all");
        ASSERT_TRUE(all.json && json_object_is_type(all.json.get(), json_type_array)) << all.body;
        // Exactly the two rows made above, so the table has to be empty when the case starts.
        EXPECT_EQ(json_object_array_length(all.json.get()), 2u);

        // The answer of the create is sent back as the update body, which also proves that the
        // answer form, with its nested objects, is accepted as a request.
        HttpAnswer updated = http("PUT", base + "/update", changed(first, c.field, "Zed").c_str());
        EXPECT_EQ(updated.status, 200) << updated.body;
        EXPECT_EQ(get_text(updated, c.field), "Zed");
        EXPECT_EQ(get_text(http("GET", base + "/" + id), c.field), "Zed");
        // Back, for the search below.
        ASSERT_EQ(http("PUT", base + "/update", changed(first, c.field, get_text(first, c.field)).c_str()).status, 200);

        // The JSON library does the quoting, so the phrase is escaped correctly when it is pasted
        // into the bodies below.
        tul::JsonPtr phrase(json_object_new_string(c.searchstring.c_str()));
        const std::string quoted = json_object_to_json_string(phrase.get());
        HttpAnswer found = http("POST", base + "/search", (R"({"searchstring": )" + quoted + "}").c_str());
        ASSERT_TRUE(found.json && json_object_is_type(found.json.get(), json_type_array)) << found.body;
        ASSERT_EQ(json_object_array_length(found.json.get()), 1u) << found.body;
        EXPECT_EQ(json_object_get_string(json_object_object_get(json_object_array_get_idx(found.json.get(), 0), "id")),
                  id);

        // Page: sorted descending, one per page; then the quoted phrase.
        const std::string rules = std::string(R"("sort_rules": [{"column": ")") + c.sort_column +
                                  R"(", "sort_order": 1}])";
        HttpAnswer page = http("POST", base + "/page",
                               (R"({"page_number": 1, "items_per_page": 1, )" + rules + R"(, "searchstring": ""})").c_str());
        ASSERT_EQ(page.status, 200) << page.body;
        json_object *data = json_object_object_get(page.json.get(), "data");
        // Two rows at one per page make two pages.
        EXPECT_EQ(json_object_get_int(json_object_object_get(page.json.get(), "page_count")), 2);
        ASSERT_EQ(json_object_array_length(data), 1u);
        const std::string top = json_object_get_string(json_object_object_get(json_object_array_get_idx(data, 0), c.field));
        // Sorted descending, the first page must hold the greater text: for the badges "C-200",
        // which comes after "C-100 blue".
        EXPECT_EQ(top, std::max(get_text(first, c.field), get_text(second, c.field)));
        HttpAnswer phrased = http("POST", base + "/page",
                                  (R"({"page_number": 1, "items_per_page": 10, )" + rules + R"(, "searchstring": )" +
                                   quoted + "}")
                                      .c_str());
        ASSERT_EQ(phrased.status, 200) << phrased.body;
        // With room for ten rows on the page, a single result can only come from the phrase and
        // not from the page size.
        EXPECT_EQ(json_object_array_length(json_object_object_get(phrased.json.get(), "data")), 1u);
        HttpAnswer unsorted =
            http("POST", base + "/page", R"({"page_number": 1, "items_per_page": 1, "searchstring": ""})");
        // Sort rules are required for a page; leaving them out gives the same code as the empty
        // create body at the end.
        EXPECT_EQ(get_text(unsorted, "err"), "20");
        HttpAnswer bad_page = http("POST", base + "/page",
                                   (R"({"page_number": 0, "items_per_page": 1, )" + rules + R"(, "searchstring": ""})").c_str());
        // Pages count from 1, so 0 is refused as a bad value and not taken for the first page.
        EXPECT_EQ(get_text(bad_page, "err"), "21");

        // Deletes: a list body that is no array, one by id, then the list.
        EXPECT_EQ(get_text(http("DELETE", base + "/delete/list", R"({"id": 1})"), "err"), "21");
        // Ids are sent as JSON strings here and in the list below, which the server must accept.
        EXPECT_EQ(http("DELETE", base + "/delete", ("{\"id\": \"" + id + "\"}").c_str()).status, 200);
        EXPECT_EQ(id_of(http("GET", base + "/" + id)), "0");
        EXPECT_EQ(http("DELETE", base + "/delete/list", ("[{\"id\": \"" + id_of(second) + "\"}]").c_str()).status, 200);
        // Counted in the database itself, so a delete that merely hides rows from the API would
        // fail here. The table name is given apart from the path word, as groups live in grp.
        EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM ") + c.table), 0);
        EXPECT_EQ(get_text(http("POST", base + "/create", "{}"), "err"), "20");
    }
}

} // namespace
