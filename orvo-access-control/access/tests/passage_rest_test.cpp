// Passages and I/O connections over REST against the real server and
// database: the standard family, the action routes with their error
// answers, and the routes against the catalogue.
#include "family_client.h"
#include "olep_capture.h"
#include "passage_server.h"
#include "route_catalogue.h"

#include "access/io_connections.h"
#include "access/passages.h"
#include "access/passages_json.h"

#include "db/schedule_db.h"

#include <libmdbp/uid.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using passage_test::kLocalModule;
using passage_test::kOtherModule;
using passage_test::q;

// Numbers come back in their JSON text form, so ids and counts are compared as strings here: a
// page_count of 2 reads as "2". A missing key gives an empty string, which fails a comparison
// instead of crashing the test.
std::string text_of(json_object *object, const char *key) {
    json_object *value = access_json::member(object, key);
    return value != nullptr ? json_object_get_string(value) : "";
}

// The -1 for an answer without an err key lets the case tables state "no error object" as an
// ordinary expected value.
int err_of(const HttpAnswer &answer) {
    json_object *err = access_json::member(answer.json.get(), "err");
    return err != nullptr ? json_object_get_int(err) : -1;
}

// The module is joined in after the quotes are converted, and io and pulse_time go out as bare
// numbers.
std::string out(const char *module, int io, int time) {
    return q("{'moduleid':'") + module + q("','io':") + std::to_string(io) + q(",'pulse_time':") +
           std::to_string(time) + "}";
}

std::string in(const char *module, int io) {
    return q("{'moduleid':'") + module + q("','io':") + std::to_string(io) + "}";
}

// extra is put before the name and needs its own trailing comma, as in 'ticket_template':1,
// further down. It may use single quotes, because it passes through q with the rest; for the same
// reason a name holding an apostrophe would break the JSON.
std::string reader_body(const std::string &name, const std::string &extra = "") {
    return q("{" + extra + "'name':'" + name + "','moduleid':'") + kLocalModule +
           q("','passage':0,'zone':0,'type':4,'connection':5,'port':1,'address':'','baudrate':9600,"
             "'arm_input':0,'disarm_after_scan':true,'scan_allowed_input':0,'enable_buzzer':false}");
}

// A passage body; pulse io -1 means no pulse output.
std::string passage_body(const std::string &name, int pulse_io, const std::string &readers = "",
                         const std::string &id = "") {
    // An empty id leaves the key out, as a create needs; an update passes one. The zone ids are
    // sent once as a number and once as a string, so both forms have to be accepted. The four
    // outputs have different pulse times (300, 400, 500, 600), which makes the output behind a
    // published command recognisable. readers is added after the quote conversion and must already
    // hold double quotes.
    return q("{" + (id.empty() ? std::string() : "'id':'" + id + "',") + "'name':'" + name +
             "','zone_1':{'id':0},'zone_2':{'id':'0'},'direction':3,'type':1,'apb_active':false,'out_pulse':") +
           out(kOtherModule, pulse_io, 300) + q(",'out_open':") + out(kOtherModule, 2, 400) + q(",'out_stop':") +
           out("", -1, 500) + q(",'out_close':") + out(kOtherModule, 4, 600) + q(",'in_opened':") +
           in(kOtherModule, 1) + q(",'in_closed':") + in("", -1) + q(",'in_obstacle':") + in("", -1) +
           q(",'readers':[") + readers + "]}";
}

// The fixed io 3 and pulse time 250 come back as i=3 and t=250 in the command lines expected
// below.
std::string io_body(const std::string &name, const char *module, int type, const std::string &id = "") {
    return q("{" + (id.empty() ? std::string() : "'id':'" + id + "',") + "'moduleid':'") + module +
           q("','io':3,'pulse_time':250,'type':") + std::to_string(type) + q(",'name':'" + name +
                                                                         "','schedule':0,'schedule_action':1,"
                                                                         "'display_on_control_page':false}");
}

// Reading drains: the server hands over the captured lines and forgets them, so a second call
// returns just what was published in between. Calling it and ignoring the result therefore clears
// what earlier steps left behind. An answer without JSON counts as no lines.
std::vector<std::string> olep_lines() {
    HttpAnswer answer = http("GET", "/test/olep");
    std::vector<std::string> lines;
    for (size_t i = 0; answer.json && i < json_object_array_length(answer.json.get()); ++i)
        lines.emplace_back(json_object_get_string(json_object_array_get_idx(answer.json.get(), i)));
    return lines;
}

class PassageRest : public passage_test::PassageServerTest {};

// body is a plain function pointer, so the lambdas in the table must stay without captures.
struct FamilyCase {
    const char *word;
    std::string (*body)(const std::string &name, const std::string &id);
};

const FamilyCase kFamilies[] = {
    {"passage", [](const std::string &n, const std::string &id) { return passage_body(n, 1, "", id); }},
    {"io_connection", [](const std::string &n, const std::string &id) { return io_body(n, kOtherModule, 1, id); }},
};

// One sequence runs for both families, each step relying on the rows left by the one before. The
// counts hold because a family starts with an empty table and the last steps delete both rows
// again.
TEST_F(PassageRest, EveryStepOfTheFamily) {
    for (const FamilyCase &c : kFamilies) {
        SCOPED_TRACE(c.word);
        const std::string base = std::string("/apiv1/") + c.word;
        HttpAnswer first = http("POST", base + "/create", c.body("north gate", "").c_str());
        ASSERT_EQ(first.status, 200) << first.body;
        const std::string id = text_of(first.json.get(), "id");
        ASSERT_NE(id, "0");
        EXPECT_EQ(text_of(first.json.get(), "name"), "north gate");
        HttpAnswer second = http("POST", base + "/create", c.body("south door", "").c_str());
        ASSERT_EQ(second.status, 200) << second.body;
        const std::string other = text_of(second.json.get(), "id");

        HttpAnswer one = http("GET", base + "/" + id);
        // The whole text is compared, so create must answer with the row exactly as a later read
        // returns it, including key order and values filled in by the server.
        EXPECT_EQ(one.body, first.body);
        HttpAnswer all = http("GET", base + "/all");
        ASSERT_EQ(all.status, 200);
        EXPECT_EQ(json_object_array_length(all.json.get()), 2u);

        // An update sends the complete body again with the id added; the new name still contains
        // "north", which the search below depends on.
        HttpAnswer updated = http("PUT", base + "/update", c.body("north gate B", id).c_str());
        ASSERT_EQ(updated.status, 200) << updated.body;
        EXPECT_EQ(text_of(updated.json.get(), "name"), "north gate B");

        HttpAnswer found = http("POST", base + "/search", q("{'searchstring':'north'}").c_str());
        ASSERT_EQ(found.status, 200) << found.body;
        ASSERT_EQ(json_object_array_length(found.json.get()), 1u);
        EXPECT_EQ(text_of(json_object_array_get_idx(found.json.get(), 0), "id"), id);

        // Two rows at one item per page must give a page_count of 2, and this request has to
        // return the row named south door.
        HttpAnswer page = http("POST", base + "/page",
                               q("{'page_number':1,'items_per_page':1,'sort_rules':[{'column':'name',"
                                 "'sort_order':1}],'searchstring':''}")
                                   .c_str());
        ASSERT_EQ(page.status, 200) << page.body;
        EXPECT_EQ(text_of(page.json.get(), "page_count"), "2");
        EXPECT_EQ(text_of(json_object_array_get_idx(access_json::member(page.json.get(), "data"), 0), "name"),
                  "south door");
        // The sort column comes from the client, so text that is not a column name has to be
        // answered with error 20 and not reach the query.
        HttpAnswer bad_sort = http("POST", base + "/page",
                                   q("{'page_number':1,'items_per_page':1,'sort_rules':[{'column':'1; DROP',"
                                     "'sort_order':1}],'searchstring':''}")
                                       .c_str());
        EXPECT_EQ(err_of(bad_sort), 20);

        EXPECT_EQ(err_of(http("POST", base + "/create", q("{'name':'half'}").c_str())), 20);

        HttpAnswer gone = http("DELETE", base + "/delete", q("{'id':'" + id + "'}").c_str());
        EXPECT_EQ(gone.status, 200) << gone.body;
        // Reading a deleted id is not answered like an unknown route or a failure: the body is
        // still an object, with id "0". This is also why a created id is checked against "0"
        // above.
        EXPECT_EQ(text_of(http("GET", base + "/" + id).json.get(), "id"), "0");
        EXPECT_EQ(http("DELETE", base + "/delete/list", q("[{'id':'" + other + "'}]").c_str()).status, 200);
        EXPECT_EQ(json_object_array_length(http("GET", base + "/all").json.get()), 0u);
    }
}

TEST_F(PassageRest, PassageRequestsCarryTheirReadersAndEveryGroup) {
    // The readers are sent with passage 0, since the passage has no id until it is stored. The
    // answer must show them linked to the new passage and with ids of their own.
    HttpAnswer created = http("POST", "/apiv1/passage/create",
                              passage_body("with readers", -1, reader_body("inside") + "," + reader_body("outside"))
                                  .c_str());
    ASSERT_EQ(created.status, 200) << created.body;
    json_object *readers = access_json::member(created.json.get(), "readers");
    ASSERT_EQ(json_object_array_length(readers), 2u);
    const std::string passage = text_of(created.json.get(), "id");
    for (size_t i = 0; i < 2; ++i) {
        json_object *r = json_object_array_get_idx(readers, i);
        EXPECT_EQ(text_of(r, "passage"), passage);
        EXPECT_NE(text_of(r, "id"), "0");
    }
    json_object *open = access_json::member(created.json.get(), "out_open");
    // The comparison is on serialised text, so spacing and key order count. The installed key was
    // not in the request; the server adds it to the answer.
    EXPECT_EQ(json_object_to_json_string(open),
              q("{ 'installed': true, 'moduleid': '") + kOtherModule + q("', 'io': 2, 'pulse_time': 400 }"));

    struct Refused {
        const char *what;
        std::string body;
    };
    // Cuts the 17 characters of ,"pulse_time":300 out of the body. Just the pulse output has the
    // value 300, so the other outputs keep theirs and this one omission is what gets refused.
    std::string no_pulse_time = passage_body("x", 1);
    no_pulse_time.replace(no_pulse_time.find(",\"pulse_time\":300"), 17, "");
    // Each body differs from an accepted one in a single place. For the last row the position is
    // searched in one copy of the text and replaced in another, which works because equal
    // arguments build equal bodies.
    const Refused refused[] = {
        {"output without pulse_time", no_pulse_time},
        {"reader without a required key", passage_body("x", 1, q("{'name':'r'}"))},
        {"reader naming a template that is not a reader template",
         passage_body("x", 1, reader_body("r", q("'ticket_template':1,")))},
        {"readers not an array", passage_body("x", 1).replace(passage_body("x", 1).find("\"readers\":[]"), 12,
                                                              "\"readers\":{}")},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(err_of(http("POST", "/apiv1/passage/create", r.body.c_str())), 20);
    }
    // The answers all carry the same code 20, so the log line is what shows that the missing pulse
    // time was noticed as such.
    EXPECT_NE(log_text().find("Missing pulse_time parameter in passage I/O connection\n"), std::string::npos);
}

TEST_F(PassageRest, PassageActionAnswers) {
    HttpAnswer pulsed = http("POST", "/apiv1/passage/create", passage_body("pulsed", 1).c_str());
    ASSERT_EQ(pulsed.status, 200) << pulsed.body;
    const std::string id = text_of(pulsed.json.get(), "id");
    // A freshly generated uid has the form of a real id but belongs to no row, so the request
    // passes the format checks and fails on the lookup.
    const std::string unknown = std::to_string(mdbp_uid_generate());
    // Drops whatever creating the passage may have published, so that the first case sees its own
    // messages alone.
    olep_lines();

    struct Case {
        const char *what;
        std::string body;
        int status;
        int err; // -1: no error object
        std::vector<std::string> messages;
    };
    // Missing keys give error 20 and unacceptable values 21, both with status 400. A client sends
    // action 1 to open and the command goes out with code 7, yet sending 7 directly is refused. A
    // refused stop is a 500 without an error object, hence the -1.
    const Case cases[] = {
        {"no keys", "{}", 400, 20, {}},
        {"no action", q("{'id':'" + id + "'}"), 400, 20, {}},
        {"no id", q("{'action':1}"), 400, 20, {}},
        {"action 0", q("{'id':'" + id + "','action':0}"), 400, 21, {}},
        {"operator code sent by the client", q("{'id':'" + id + "','action':7}"), 400, 21, {}},
        {"unknown passage", q("{'id':'" + unknown + "','action':1}"), 400, 21, {}},
        {"pulsed passage refuses stop", q("{'id':'" + id + "','action':2}"), 500, -1, {}},
        {"open", q("{'id':'" + id + "','action':1}"), 200, -1,
         {std::string("cmd/passage a=7 m=") + kOtherModule + " i=1 o=2 s=true t=300"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer answer = http("POST", "/apiv1/passage/action", c.body.c_str());
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(err_of(answer), c.err) << answer.body;
        // Checked for refused requests too: an error answer must not have published a command on
        // the way.
        EXPECT_EQ(olep_lines(), c.messages);
    }
}

TEST_F(PassageRest, IoConnectionActionAnswers) {
    HttpAnswer output = http("POST", "/apiv1/io_connection/create", io_body("bell", kOtherModule, 1).c_str());
    HttpAnswer input = http("POST", "/apiv1/io_connection/create", io_body("loop", kLocalModule, 2).c_str());
    ASSERT_EQ(output.status, 200) << output.body;
    ASSERT_EQ(input.status, 200) << input.body;
    // Here the connection id is part of the path and the body holds just the action, unlike the
    // passage action route, which takes both in the body.
    const std::string out_path = "/apiv1/io_connection/" + text_of(output.json.get(), "id") + "/action";
    const std::string in_path = "/apiv1/io_connection/" + text_of(input.json.get(), "id") + "/action";
    const std::string unknown_path = "/apiv1/io_connection/" + std::to_string(mdbp_uid_generate()) + "/action";

    struct Case {
        const char *what;
        std::string path;
        std::string body;
        int status;
        int err;
        std::vector<std::string> messages;
    };
    // An unknown connection gives 404 with error 60, where the passage route answers 400 with 21
    // for an unknown passage. The remote toggle expects s=false because this process does not
    // invert a state it holds no reading for.
    const Case cases[] = {
        {"no action", out_path, "{}", 400, 20, {}},
        {"action 5", out_path, q("{'action':5}"), 400, 21, {}},
        {"unknown connection", unknown_path, q("{'action':1}"), 404, 60, {}},
        {"input connection", in_path, q("{'action':1}"), 500, 25, {}},
        {"pulse", out_path, q("{'action':3}"), 200, -1,
         {std::string("cmd/io a=3 m=") + kOtherModule + " i=3 o=2 s=true t=250"}},
        {"toggle of a remote output", out_path, q("{'action':4}"), 200, -1,
         {std::string("cmd/io a=4 m=") + kOtherModule + " i=3 o=3 s=false t=250"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer answer = http("POST", c.path, c.body.c_str());
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(err_of(answer), c.err) << answer.body;
        EXPECT_EQ(olep_lines(), c.messages);
    }
    EXPECT_NE(log_text().find("Cannot perform output action on input connection\n"), std::string::npos);
}

TEST_F(PassageRest, ARowChangeAppliesTheScheduleOfALocalOutput) {
    ScheduleRecord always{0, "always", true,
                          "[{\"repetition\":1,\"start\":{\"second\":0,\"minute\":-1,\"hour\":-1,\"day_in_week\":-1,"
                          "\"day_in_month\":-1,\"week\":-1,\"month\":-1,\"year\":-1},\"stop\":{\"second\":59,"
                          "\"minute\":-1,\"hour\":-1,\"day_in_week\":-1,\"day_in_month\":-1,\"week\":-1,\"month\":-1,"
                          "\"year\":-1},\"days\":[],\"weeks\":[],\"months\":[]}]"};
    // The schedule must exist first, as its id goes into the connection body below.
    ASSERT_TRUE(db_schedule_create(always));
    std::string body = io_body("porch light", kLocalModule, 1);
    // Replaces the 32 characters of the default schedule pair, so the search text has to match the
    // wording in io_body exactly. The schedule id is sent as a string, the action as a number.
    body.replace(body.find("\"schedule\":0,\"schedule_action\":1"), 32,
                 "\"schedule\":\"" + std::to_string(always.id) + "\",\"schedule_action\":3");
    // Emptied before the create, so that the first line seen afterwards comes from the new row.
    olep_lines();
    ASSERT_EQ(http("POST", "/apiv1/io_connection/create", body.c_str()).status, 200);
    // The database event of the new row switches it off while the schedule is active.
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The event is handled apart from the request, so the command may follow the answer; polling
    // every 20 ms for up to 10 seconds avoids a fixed wait. Each poll drains, and the loop keeps
    // the first batch that is not empty.
    while ((lines = olep_lines()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(lines, std::vector<std::string>{std::string("cmd/io a=2 m=") + kLocalModule + " i=3 o=1 s=false t=250"});
}

// Needs neither server nor database, as it looks at the registrations themselves. The fixed
// totals, 18 REST and 12 WebSocket routes, have to be changed along with any route that is added
// or removed.
TEST(PassageRoutes, EveryRouteIsInTheCatalogue) {
    std::vector<RegisteredRoute> routes = registered_by([] {
        passages_register_rest_routes();
        io_connections_register_rest_routes();
        passages_register_ws_routes();
        io_connections_register_ws_routes();
    });
    EXPECT_EQ(departures(routes), std::vector<std::string>{});
    EXPECT_EQ(count(routes, RouteKind::rest), 18u);
    EXPECT_EQ(count(routes, RouteKind::ws), 12u);
}

} // namespace
