// The log routes over a real server and a real database module: what is
// served matches what is pushed, pages and windows select what the file
// holds, and deletions leave the file as asked.
#include "eventlog_server.hpp"

#include "access/eventlog.h"
#include "api/api_error.h"
#include "route_catalogue.h"

#include <gtest/gtest.h>
#include <libmdbp/log.h>
#include <libmdbp/status.h>

#include <string>
#include <vector>

namespace {

using namespace eventlog_test;

// Entries at seconds 1700000000 + k (k = 0..24): level 1 for even k, 3 for
// odd; data {"n": k, "word": "alpha"|"beta"} with "gamma" for k < 5.
constexpr long long kBase = 1700000000;

// Builds the VALUES list that add_rows puts into its INSERT. Ids run from 1000 to 1024 and times
// are stored in milliseconds, so k = 3 gives (1700000003000,1003,3,1,1,'{"n":3,"word":"beta
// gamma"}').
std::string rows_of_25() {
    std::string values;
    for (int k = 0; k < 25; ++k) {
        // Beta needs an odd k and gamma a k below 5, so only rows 1 and 3 hold both words; the
        // search case depends on that.
        const std::string data = std::string("{\"n\":") + std::to_string(k) + ",\"word\":\"" +
                                 (k % 2 ? "beta" : "alpha") + (k < 5 ? " gamma" : "") + "\"}";
        // The JSON has double quotes only, so it can stand inside an SQL string in single quotes
        // without escaping.
        values += (k ? "," : "") + std::string("(") + std::to_string((kBase + k) * 1000) + "," +
                  std::to_string(1000 + k) + "," + (k % 2 ? "3" : "1") + ",1,1,'" + data + "')";
    }
    return values;
}

// A request that selects every row: empty filters restrict nothing, and the window is in seconds
// although the file stores milliseconds. Sort order 2 is ascending. Text in extra lands just
// before the closing brace, so it has to start with a comma when it is not empty.
std::string page_body(const std::string &extra) {
    return q("{'start':0,'stop':4000000000,'levels':[],'origins':[],'types':[],'page_number':1,"
             "'items_per_page':100,'sort_rules':[{'column':'id','sort_order':2}],'searchstring':''" +
             extra + "}");
}

// The body with keys replaced, or dropped (value empty).
std::string page_with(const std::vector<std::pair<std::string, std::string>> &changes) {
    // Parsing the default body and editing the object keeps each case down to the keys it changes,
    // and the result is valid JSON whatever was dropped.
    tul::JsonPtr body(json_tokener_parse(page_body("").c_str()));
    for (const auto &[name, value] : changes) {
        json_object_object_del(body.get(), name.c_str());
        // The value is JSON text, not a bare string, so a string needs its own quotes, as in
        // "'beta gamma'". The body takes ownership of the parsed value and frees it with itself.
        if (!value.empty())
            json_object_object_add(body.get(), name.c_str(), json_tokener_parse(q(value).c_str()));
    }
    return plain(body.get());
}

std::string page_with(const std::string &name, const std::string &value) { return page_with({{name, value}}); }

// The "n" of each entry of an answer array.
std::vector<int> ns(json_object *array) {
    // A null array gives an empty list. An entry without "n" counts as -1 instead of being
    // skipped, so it shows up as a mismatch in the comparison.
    std::vector<int> out;
    for (size_t i = 0; array && i < json_object_array_length(array); ++i) {
        json_object *data = nullptr, *n = nullptr;
        json_object_object_get_ex(json_object_array_get_idx(array, i), "data", &data);
        json_object_object_get_ex(data, "n", &n);
        out.push_back(n ? json_object_get_int(n) : -1);
    }
    return out;
}

// The result is borrowed from the object and is valid only as long as that object lives; an absent
// key gives null.
json_object *key(json_object *object, const char *name) {
    json_object *value = nullptr;
    json_object_object_get_ex(object, name, &value);
    return value;
}

// Checks both places where an error shows: the HTTP status that belongs to the code, and "err" in
// the body, with -1 standing for an absent one. A failed ASSERT here leaves only this helper, so
// the calling test goes on.
void expect_error(const HttpAnswer &answer, int code) {
    EXPECT_EQ(answer.status, api_error_status(code)) << answer.body;
    ASSERT_TRUE(answer.json) << answer.body;
    json_object *err = key(answer.json.get(), "err");
    EXPECT_EQ(err ? json_object_get_int(err) : -1, code) << answer.body;
}

class EventlogRestTest : public EventlogServerTest {};

// One entry comes from a daemon writer and one straight from the client library without data, so
// both ways into the log are compared with what the event handed over.
TEST_F(EventlogRestTest, ServedAndPushedEntriesAreTheSameJson) {
    ASSERT_TRUE(eventlog_write_passage_action(1, "Gate 7"));
    // Null data must come out as an empty object, which is checked further down.
    ASSERT_EQ(mdbp_log_insert(1, 2, 99, nullptr), 1);
    ASSERT_EQ(mdbp_status(), 0);
    // Both pushes must be in before pushes[0] and pushes[1] are read below.
    ASSERT_TRUE(wait_pushed(2));

    HttpAnswer page = http("POST", "/apiv1/log/page", page_body("").c_str());
    ASSERT_EQ(page.status, 200) << page.body;
    json_object *data = key(page.json.get(), "data");
    ASSERT_EQ(json_object_array_length(data), 2u) << page.body;
    EXPECT_EQ(json_object_get_int(key(page.json.get(), "page_count")), 1);
    const std::vector<std::string> pushes = pushed();
    for (size_t i = 0; i < 2; ++i) {
        json_object *entry = json_object_array_get_idx(data, i);
        // The page is sorted by ascending id, so entry i lines up with push i as long as ids rise
        // in the order of insertion.
        EXPECT_EQ(plain(entry), pushes[i]);
        // Keys in order; 64-bit values as text so no client rounds them.
        std::vector<std::string> keys;
        // The macro declares both name and value and walks the keys in the order they were parsed,
        // which is what makes the order check possible.
        json_object_object_foreach(entry, name, value) {
            (void)value;
            keys.push_back(name);
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"time", "id", "level", "origin", "type", "data"}));
        EXPECT_TRUE(json_object_is_type(key(entry, "time"), json_type_string));
        EXPECT_TRUE(json_object_is_type(key(entry, "id"), json_type_string));
    }
    EXPECT_EQ(plain(key(json_object_array_get_idx(data, 0), "data")), q("{'evt':1,'psg':'Gate 7'}"));
    EXPECT_EQ(plain(key(json_object_array_get_idx(data, 1), "data")), "{}");
    // The served texts are the stored values.
    const std::string stored = sqlite("SELECT time || ',' || id FROM log ORDER BY id;");
    // The sqlite3 output has one "time,id" line per row, so the expected text is put together from
    // both entries in that form.
    json_object *first = json_object_array_get_idx(data, 0), *second = json_object_array_get_idx(data, 1);
    EXPECT_EQ(stored, std::string(json_object_get_string(key(first, "time"))) + "," +
                          json_object_get_string(key(first, "id")) + "\n" +
                          json_object_get_string(key(second, "time")) + "," +
                          json_object_get_string(key(second, "id")) + "\n");
}

// Each case changes the default body, which asks for page 1 with 100 items, and checks both the
// rows and the page count. Ten per page over 25 rows makes 3 pages, the last holding k = 20 to 24;
// a filter without a match gives 0 pages, not 1.
TEST_F(EventlogRestTest, PagesFilterSearchAndSortAsAsked) {
    add_rows(rows_of_25());
    std::vector<int> all;
    for (int k = 0; k < 25; ++k)
        all.push_back(k);
    const std::vector<int> reversed(all.rbegin(), all.rend());
    // The window case sends 1700000003 to 1700000005 and expects k = 3, 4 and 5, so both ends
    // count. The blank search holds only spaces and a tab, hence no word to look for, and filters
    // nothing.
    struct Case {
        const char *name;
        std::string body;
        std::vector<int> expected;
        int page_count;
    } cases[] = {
        {"third page of ten", page_with({{"items_per_page", "10"}, {"page_number", "3"}}), {20, 21, 22, 23, 24}, 3},
        {"odd levels only", page_with("levels", "[3]"), {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}, 1},
        {"levels 1 or 3", page_with("levels", "[1,3]"), all, 1},
        {"two words, both required", page_with("searchstring", "'beta gamma'"), {1, 3}, 1},
        {"blank search", page_with("searchstring", "' \t '"), all, 1},
        {"window in seconds",
         page_with({{"start", std::to_string(kBase + 3)}, {"stop", std::to_string(kBase + 5)}}), {3, 4, 5}, 1},
        {"descending", page_with("sort_rules", "[{'column':'time','sort_order':1}]"), reversed, 1},
        {"nothing matches", page_with("types", "[2]"), {}, 0},
    };
    // The trace names the failing case. A status other than 200 ends the whole test, as there
    // would be no page to compare.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpAnswer answer = http("POST", "/apiv1/log/page", c.body.c_str());
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(ns(key(answer.json.get(), "data")), c.expected);
        EXPECT_EQ(json_object_get_int(key(answer.json.get(), "page_count")), c.page_count);
    }
}

// Two kinds of refusal are told apart. A value of the right type that cannot be used, such as page
// 0 or sort order 3, is a bad parameter; an absent key, a wrong type or an unknown sort column
// counts as missing.
TEST_F(EventlogRestTest, PageRequestsWithoutPagesAreRefused) {
    add_rows(rows_of_25());
    struct Case {
        const char *key;
        const char *value; // empty: the key is left out
        int code;
    } cases[] = {
        {"items_per_page", "0", API_ERR_BAD_PARAMETER},
        {"items_per_page", "-5", API_ERR_BAD_PARAMETER},
        {"page_number", "0", API_ERR_BAD_PARAMETER},
        {"page_number", "-1", API_ERR_BAD_PARAMETER},
        {"sort_rules", "[{'column':'id','sort_order':3}]", API_ERR_BAD_PARAMETER},
        {"sort_rules", "[{'column':'time','sort_order':1},{'column':'id','sort_order':-1}]", API_ERR_BAD_PARAMETER},
        {"items_per_page", "", API_ERR_MISSING_PARAMETER},
        {"searchstring", "", API_ERR_MISSING_PARAMETER},
        {"levels", "'1'", API_ERR_MISSING_PARAMETER},
        {"sort_rules", "[{'column':'id'}]", API_ERR_MISSING_PARAMETER},
        {"sort_rules", "[{'column':'rowid','sort_order':1}]", API_ERR_MISSING_PARAMETER},
    };
    // An empty value makes page_with drop the key, so the same loop covers wrong and absent
    // parameters.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        expect_error(http("POST", "/apiv1/log/page", page_with(c.key, c.value).c_str()), c.code);
    }
    // A body that is an array instead of an object has none of the keys and is reported as missing
    // parameters.
    expect_error(http("POST", "/apiv1/log/page", "[1]"), API_ERR_MISSING_PARAMETER);
    // The daemon is still there and answers a sound request.
    HttpAnswer answer = http("POST", "/apiv1/log/page", page_with("items_per_page", "1").c_str());
    // With one item per page the 25 rows make 25 pages, which also shows that the refused requests
    // changed no row count.
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json_object_get_int(key(answer.json.get(), "page_count")), 25);
}

// This route compares with the stored milliseconds directly, unlike the page route. The window
// 1700000002000 to 1700000004000 takes k = 2, 3 and 4, both ends included.
TEST_F(EventlogRestTest, TimeWindowTakesStoredMillisecondsInclusive) {
    add_rows(rows_of_25());
    const std::string start = std::to_string((kBase + 2) * 1000), stop = std::to_string((kBase + 4) * 1000);
    HttpAnswer answer = http("POST", "/apiv1/log/timewindow",
                             q("{'start':" + start + ",'stop':" + stop + "}").c_str());
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The answer is the array itself, not an object with a "data" key.
    EXPECT_EQ(ns(answer.json.get()), (std::vector<int>{2, 3, 4}));
    // Seconds match nothing stored in milliseconds.
    answer = http("POST", "/apiv1/log/timewindow",
                  q("{'start':" + std::to_string(kBase) + ",'stop':" + std::to_string(kBase + 30) + "}").c_str());
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(ns(answer.json.get()), std::vector<int>{});
    for (const char *body : {"{'start':0}", "{'stop':0}", "{'start':'0','stop':1}"})
        expect_error(http("POST", "/apiv1/log/timewindow", q(body).c_str()), API_ERR_MISSING_PARAMETER);
}

// The page serves time and id as JSON strings, while the delete route wants numbers. Pasting the
// served digits into the body without quotes must therefore hit exactly the one entry.
TEST_F(EventlogRestTest, ServedTimeAndIdSentBackAsNumbersDeleteTheEntry) {
    ASSERT_TRUE(eventlog_write_plate_read("AB123CD", "Cam"));
    ASSERT_TRUE(eventlog_write_plate_read("XY987ZW", "Cam"));
    HttpAnswer page = http("POST", "/apiv1/log/page", page_body("").c_str());
    ASSERT_EQ(page.status, 200) << page.body;
    json_object *first = json_object_array_get_idx(key(page.json.get(), "data"), 0);
    ASSERT_NE(first, nullptr) << page.body;
    // Copied into strings, because the text belongs to the page's JSON object.
    const std::string time = json_object_get_string(key(first, "time"));
    const std::string id = json_object_get_string(key(first, "id"));

    for (const char *body : {"{'time':1}", "{'id':1}", "{'time':'x1','id':1}", "{'time':1,'id':null}"})
        expect_error(http("DELETE", "/apiv1/log/delete", q(body).c_str()), API_ERR_MISSING_PARAMETER);
    // None of the refused bodies removed anything.
    EXPECT_EQ(count(), 2);

    HttpAnswer answer = http("DELETE", "/apiv1/log/delete", q("{'time':" + time + ",'id':" + id + "}").c_str());
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(count("time = " + time + " AND id = " + id), 0);
    EXPECT_EQ(count(), 1);
    // A deletion leaves a tombstone with the same time and id.
    EXPECT_EQ(sqlite("SELECT time || ',' || id FROM log_tombstone;"), time + "," + id + "\n");
}

// The whole list is checked before the first row goes: valid keys next to a broken element stay in
// the file.
TEST_F(EventlogRestTest, MultipleDeletesAllOrNothing) {
    add_rows(rows_of_25());
    // The key of row k as add_rows stored it, so k = 7 gives time 1700000007000 and id 1007.
    const auto key_of = [](int k) {
        return "{'time':" + std::to_string((kBase + k) * 1000) + ",'id':" + std::to_string(1000 + k) + "}";
    };
    // One element without its id: nothing goes.
    expect_error(http("DELETE", "/apiv1/log/multiple",
                      q("[" + key_of(0) + "," + key_of(1) + ",{'time':" + std::to_string(kBase * 1000) + "}]").c_str()),
                 API_ERR_MISSING_PARAMETER);
    // An element that is not an object is treated like one without its keys.
    expect_error(http("DELETE", "/apiv1/log/multiple", q("[" + key_of(0) + ",7]").c_str()),
                 API_ERR_MISSING_PARAMETER);
    // A single key outside an array is a bad parameter, not a missing one.
    expect_error(http("DELETE", "/apiv1/log/multiple", q(key_of(0)).c_str()), API_ERR_BAD_PARAMETER);
    EXPECT_EQ(count(), 25);
    // A refused list must not leave tombstones either, since those would claim deletions that did
    // not happen.
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM log_tombstone;"), "0\n");

    HttpAnswer answer = http("DELETE", "/apiv1/log/multiple",
                             q("[" + key_of(0) + "," + key_of(7) + "," + key_of(24) + "]").c_str());
    EXPECT_EQ(answer.status, 200) << answer.body;
    // 25 rows less the three named ones.
    EXPECT_EQ(count(), 22);
    EXPECT_EQ(count("id IN (1000, 1007, 1024)"), 0);
    EXPECT_EQ(sqlite("SELECT id FROM log_tombstone ORDER BY id;"), "1000\n1007\n1024\n");
    // An empty list is a valid request that deletes nothing.
    answer = http("DELETE", "/apiv1/log/multiple", "[]");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(count(), 22);
}

// The POST route of the same path takes milliseconds, but this one takes seconds. Seconds 10 to 14
// after the base, both included, remove the five ids 1010 to 1014 and leave 20 rows, with one
// tombstone for each removed row.
TEST_F(EventlogRestTest, TimeWindowDeleteTakesSeconds) {
    add_rows(rows_of_25());
    expect_error(http("DELETE", "/apiv1/log/timewindow", q("{'start':1}").c_str()), API_ERR_MISSING_PARAMETER);
    HttpAnswer answer = http(
        "DELETE", "/apiv1/log/timewindow",
        q("{'start':" + std::to_string(kBase + 10) + ",'stop':" + std::to_string(kBase + 14) + "}").c_str());
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(count(), 20);
    EXPECT_EQ(count("id BETWEEN 1010 AND 1014"), 0);
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM log_tombstone WHERE id BETWEEN 1010 AND 1014;"), "5\n");
}

// Comparing the vectors checks order as well as content, so swapping the two registration calls or
// moving a route within them can fail this test.
TEST(EventlogRoutes, TheLogRoutesAreTheCataloguesInItsOrder) {
    const std::vector<RegisteredRoute> routes = registered_by([] {
        eventlog_register_rest_routes();
        eventlog_register_ws_routes();
    });
    EXPECT_EQ(departures(routes), std::vector<std::string>{});
    std::vector<std::string> registered, listed;
    for (const RegisteredRoute &r : routes)
        registered.push_back(describe(r));
    for (const CatalogueRoute &c : route_catalogue()) {
        const std::string path = c.path;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test for both families of log paths.
        if (path.rfind("/apiv1/log/", 0) == 0 || path.rfind("/v1/log/", 0) == 0)
            listed.push_back(describe({c.kind, c.method, path, c.json}));
    }
    EXPECT_EQ(registered, listed);
}

} // namespace

namespace {

class EventlogWebSocket : public eventlog_test::EventlogServerTest {};

// The client is a separate Python process that gets only the port. It has no access to the client
// library, so the test route for scenario messages is its way to have an entry written.
TEST_F(EventlogWebSocket, RequestTopicsStaySilentAndNewEntriesArePushedAsServed) {
    ChildResult client =
        run_child({"/usr/bin/python3", ORVO_SOURCE_DIR "/orvo-access-control/access/tests/eventlog_ws_client.py",
                   std::to_string(family_server_port())},
                  90);
    EXPECT_EQ(client.status, 0) << client.output;
    // Exit status 0 alone is not enough; the script must also have printed its OK.
    EXPECT_NE(client.output.find("OK"), std::string::npos) << client.output;
}

} // namespace
