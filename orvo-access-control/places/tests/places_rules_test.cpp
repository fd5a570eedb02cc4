// What the place entities do beyond the standard family: zone population,
// counters that stop at 0, checked schedule periods, camera streams with
// write-only passwords and the alias lookup of this machine's camera proxy.
#include "family_client.h"
#include "place_entities.h"
#include "places_server.h"

#include <libtul/serv.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

using places_test::member;
using places_test::q;
using places_test::text_of;

// Sends requests to the zone, counter, schedule and camera routes and checks the answers, the
// stored rows and the log. Bodies are written with single quotes and made into JSON by q. The
// create method posts one and returns the new id as text, which later requests paste into their
// paths and bodies, and err_of reads the code of a refusal. The last test builds its requests by
// hand and calls the handler directly, since a client on the loopback port could not show a
// foreign peer address.
class PlacesRules : public places_test::PlacesServerTest {
  protected:
    std::string create(const char *word, const std::string &body) {
        HttpAnswer answer = http("POST", std::string("/apiv1/") + word + "/create", body.c_str());
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed create the test goes on, with an empty id if the answer
        // holds none.
        EXPECT_EQ(answer.status, 200) << answer.body;
        return text_of(answer.json.get(), "id");
    }
};

std::string err_of(const HttpAnswer &answer) { return text_of(answer.json.get(), "err"); }

TEST_F(PlacesRules, ZonePopulationIsUsersInsidePlusOffset) {
    // Users 1 to 3 are placed in this zone by SQL, so the expected population is 3 before any
    // offset is set.
    const std::string zone = create("zone", q("{'name':'hall','max_users':50}"));
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(run("INSERT INTO user (id, firstname, lastname, cur_position) VALUES (" + std::to_string(i) +
                        ", 'u', 'v', " + zone + ")"));
    // This user stands at position 0, so a count that ignored the position would give 4 instead of
    // 3.
    ASSERT_TRUE(run("INSERT INTO user (id, firstname, lastname, cur_position) VALUES (4, 'out', 'side', 0)"));
    EXPECT_EQ(text_of(http("GET", "/apiv1/zone/" + zone).json.get(), "population"), "3");

    // Three users plus an offset of 2 give 5. The answer to the change must already show the new
    // sum, and the separate read after it shows that the offset was stored.
    HttpAnswer set =
        http("POST", "/apiv1/zone/population_offset", q("{'id':'" + zone + "','population_offset':2}").c_str());
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(text_of(set.json.get(), "population"), "5");
    EXPECT_EQ(text_of(set.json.get(), "population_offset"), "2");
    HttpAnswer read = http("GET", "/apiv1/zone/" + zone);
    EXPECT_EQ(text_of(read.json.get(), "population"), "5");
    // An update of name and capacity leaves the offset alone.
    HttpAnswer renamed =
        http("PUT", "/apiv1/zone/update", q("{'id':'" + zone + "','name':'big hall','max_users':9}").c_str());
    EXPECT_EQ(text_of(renamed.json.get(), "population"), "5");
    EXPECT_EQ(text_of(renamed.json.get(), "max_users"), "9");

    struct Refused {
        std::string body;
        std::string err;
    };
    // The first two bodies each lack one of the two required members and get 20. The third is
    // complete but names a zone that does not exist, so it gets past the parameter check and fails
    // at the database with 30.
    for (const Refused &r : {Refused{q("{'id':'" + zone + "'}"), "20"}, Refused{q("{'population_offset':1}"), "20"},
                             Refused{q("{'id':'987654','population_offset':1}"), "30"}}) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(err_of(http("POST", "/apiv1/zone/population_offset", r.body.c_str())), r.err);
    }
}

TEST_F(PlacesRules, CountersCountUpAndDownButNeverBelowZero) {
    const std::string id = create("counter", q("{'name':'cars','value':1}"));
    const std::string body = q("{'id':'" + id + "'}");
    struct Step {
        const char *route;
        const char *value;
    };
    // Starting from 1 the value goes to 2, 1, 0, stays at 0 and then rises to 1. The last step
    // matters: had the second decrement at 0 stored -1 and only shown 0, the increment would
    // answer 0.
    for (const Step &s : {Step{"increment", "2"}, Step{"decrement", "1"}, Step{"decrement", "0"},
                          Step{"decrement", "0"}, Step{"increment", "1"}}) {
        SCOPED_TRACE(s.route);
        HttpAnswer answer = http("POST", std::string("/apiv1/counter/") + s.route, body.c_str());
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(text_of(answer.json.get(), "value"), s.value);
        EXPECT_EQ(text_of(answer.json.get(), "id"), id);
    }
    // The answers alone could come from a computed value, so the row itself is checked too.
    EXPECT_EQ(number("SELECT value FROM counter WHERE id = " + id), 1);
    EXPECT_EQ(err_of(http("POST", "/apiv1/counter/increment", "{}")), "20");
    EXPECT_EQ(err_of(http("POST", "/apiv1/counter/decrement", R"({"id":"987654"})")), "30");
    // Names are unique.
    EXPECT_EQ(err_of(http("POST", "/apiv1/counter/create", q("{'name':'cars','value':0}").c_str())), "30");
}

// Only the repetition and the start hour vary. Both are inserted as text, so a case can put in a
// value out of range such as 24 or -5, while the stop hour stays at 17.
const char *kPeriodTemplate = "{'repetition':%s,'start':{'second':0,'minute':0,'hour':%s,'day_in_week':-1,"
                              "'day_in_month':-1,'week':-1,'month':-1,'year':-1},'stop':{'second':0,'minute':0,"
                              "'hour':17,'day_in_week':-1,'day_in_month':-1,'week':-1,'month':-1,'year':-1},"
                              "'days':[1],'weeks':[],'months':[]}";

std::string period(const char *repetition, const char *hour) {
    char text[600];
    // snprintf cuts the text at the buffer size, so a template grown beyond 599 characters would
    // give broken JSON and not an overflow.
    std::snprintf(text, sizeof text, kPeriodTemplate, repetition, hour);
    return q(text);
}

TEST_F(PlacesRules, SchedulePeriodsAreCheckedAndStoredAsTheLibraryWritesThem) {
    const std::string id =
        create("schedule", q("{'name':'office','enabled':true,'periods':[") + period("4", "8") + "]}");
    HttpAnswer read = http("GET", "/apiv1/schedule/" + id);
    json_object *periods = member(read.json.get(), "periods");
    ASSERT_NE(periods, nullptr) << read.body;
    ASSERT_EQ(json_object_array_length(periods), 1u);
    // The hour comes back as 8 after going through the library twice, once into the stored text
    // and once out of it for this read.
    EXPECT_EQ(text_of(member(json_object_array_get_idx(periods, 0), "start"), "hour"), "8");
    EXPECT_EQ(text_of(read.json.get(), "enabled"), "true");

    struct Bad {
        const char *what;
        std::string periods;
    };
    // Each case is sent as a create and as an update. The object in place of an array is stopped
    // by the type check before the library sees it. In the last case the first period is good and
    // parses, which shows that nothing of a list is kept when a later element fails.
    for (const Bad &b :
         {Bad{"repetition 9", "[" + period("9", "8") + "]"}, Bad{"hour 24", "[" + period("4", "24") + "]"},
          Bad{"no stop", q("[{'repetition':4,'start':{}}]")}, Bad{"not an array", q("{'a':1}")},
          Bad{"a good and a bad one", "[" + period("4", "8") + "," + period("4", "-5") + "]"}}) {
        SCOPED_TRACE(b.what);
        HttpAnswer created = http("POST", "/apiv1/schedule/create",
                                  (q("{'name':'bad','enabled':true,'periods':") + b.periods + "}").c_str());
        EXPECT_EQ(created.status, 400) << created.body;
        EXPECT_EQ(err_of(created), "20");
        HttpAnswer updated =
            http("PUT", "/apiv1/schedule/update",
                 (q("{'id':'" + id + "','name':'bad','enabled':true,'periods':") + b.periods + "}").c_str());
        EXPECT_EQ(err_of(updated), "20");
    }
    // Five creates and five updates were refused, so there must still be one row, and it must
    // still carry its first name.
    EXPECT_EQ(number("SELECT COUNT(*) FROM schedule"), 1);
    EXPECT_EQ(text_of(http("GET", "/apiv1/schedule/" + id).json.get(), "name"), "office");
    EXPECT_NE(log_text().find("Invalid period JSON: "), std::string::npos);
    // The empty period list is valid, so the missing id is the only reason left for the refusal.
    EXPECT_EQ(err_of(http("PUT", "/apiv1/schedule/update", q("{'name':'x','enabled':true,'periods':[]}").c_str())),
              "20");

    // A stored text that does not load fails the read instead of passing as empty.
    ASSERT_TRUE(run("UPDATE schedule SET periods = '[{\"repetition\":4}' WHERE id = " + id));
    // The text written above lacks its closing bracket, so the parse gives null,
    // schedule_periods_load logs it and schedule_to_json returns nullptr, which surfaces as an
    // error code.
    EXPECT_EQ(err_of(http("GET", "/apiv1/schedule/" + id)), "30");
    EXPECT_NE(log_text().find("invalid periods array"), std::string::npos);
    // One row that does not load fails the whole list and is not skipped.
    EXPECT_EQ(err_of(http("GET", "/apiv1/schedule/all")), "30");
}

// A null password leaves the member out, while an empty string sends it as empty. The camera tests
// depend on this difference, since an update without the member keeps the stored password.
std::string stream(const std::string &alias, int auth, const char *password = "secret") {
    std::string text = "{'alias':'" + alias + "','url':'rtsp://127.0.0.1/" + alias +
                       "','auth':" + std::to_string(auth) + ",'username':'viewer'";
    if (password != nullptr)
        text += std::string(",'password':'") + password + "'";
    return q(text + "}");
}

// An empty id gives a body for create, any other id one for update. The two streams are pasted in
// unchanged, so a case can pass something that is not an object, such as 7.
std::string camera(const std::string &id, const std::string &video, const std::string &still) {
    std::string head = id.empty() ? "{" : "{'id':'" + id + "',";
    return q(head + "'name':'door cam','display_on_control_page':false,'passage':'0','zone':'0','video':") + video +
           q(",'still':") + still + "}";
}

TEST_F(PlacesRules, CameraStreamsNeedAKnownAuthenticationMethod) {
    struct Case {
        const char *what;
        std::string body;
        const char *log;
    };
    // The methods 4 and -1 lie just outside the accepted range, and 3 is used as a valid one. In
    // each case the other stream is valid, so the expected log text names the stream that caused
    // the refusal.
    for (const Case &c :
         {Case{"video auth 4", camera("", stream("a", 4), stream("b", 0)), "Invalid video stream"},
          Case{"still auth 4", camera("", stream("a", 3), stream("b", 4)), "Invalid still stream"},
          Case{"negative auth", camera("", stream("a", -1), stream("b", 0)), "Invalid video stream"},
          Case{"still without url", camera("", stream("a", 0), q("{'alias':'b','auth':0,'username':'','password':''}")),
               "Invalid still stream"},
          Case{"video not an object", camera("", "7", stream("b", 0)), "Invalid video stream"}}) {
        SCOPED_TRACE(c.what);
        HttpAnswer answer = http("POST", "/apiv1/camera/create", c.body.c_str());
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(err_of(answer), "20");
        EXPECT_NE(log_text().find(c.log), std::string::npos);
    }
    EXPECT_NE(log_text().find("Invalid stream authentication method in stream object\n"), std::string::npos);
    // None of the five refused bodies may have left a row behind.
    EXPECT_EQ(number("SELECT COUNT(*) FROM camera"), 0);
    // Passwords are required when the camera is new.
    EXPECT_EQ(err_of(http("POST", "/apiv1/camera/create", camera("", stream("a", 1, nullptr), stream("b", 1)).c_str())),
              "20");
}

// Looks for the key at any depth by calling itself on array elements and member values. The value
// does not matter, so an empty password counts as well. A JSON null arrives here as a null pointer
// and ends the search on that branch.
bool has_password(json_object *object) {
    if (object == nullptr)
        return false;
    if (json_object_is_type(object, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(object); ++i)
            if (has_password(json_object_array_get_idx(object, i)))
                return true;
        return false;
    }
    if (!json_object_is_type(object, json_type_object))
        return false;
    json_object_object_foreach(object, key, value) {
        if (std::string(key) == "password" || has_password(value))
            return true;
    }
    return false;
}

TEST_F(PlacesRules, CameraPasswordsAreWriteOnlyAndKeptByAnUpdateWithoutThem) {
    // Both passwords end in "-pw" and no other text in the body contains it, so one search of an
    // answer finds either of them.
    const std::string id =
        create("camera", camera("", stream("front", 2, "video-pw"), stream("front-still", 1, "still-pw")));
    const std::string page =
        R"({"page_number":1,"items_per_page":5,"searchstring":"","sort_rules":[{"column":"name","sort_order":2}]})";
    // The four requests cover the read by id, the full list, the search and the page, because each
    // builds its answer by its own route.
    for (const HttpAnswer &a : {http("GET", "/apiv1/camera/" + id), http("GET", "/apiv1/camera/all"),
                                http("POST", "/apiv1/camera/search", R"({"searchstring":"door"})"),
                                http("POST", "/apiv1/camera/page", page.c_str())}) {
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_FALSE(has_password(a.json.get())) << a.body;
        // Searches the raw body too, which would catch a password sent under some other key.
        EXPECT_EQ(a.body.find("-pw"), std::string::npos) << a.body;
    }
    HttpAnswer read = http("GET", "/apiv1/camera/" + id);
    EXPECT_EQ(text_of(member(read.json.get(), "video"), "username"), "viewer");
    EXPECT_EQ(text_of(member(read.json.get(), "video"), "auth"), "2");

    // Without passwords: kept. With one: replaced.
    HttpAnswer kept = http("PUT", "/apiv1/camera/update",
                           camera(id, stream("front", 2, nullptr), stream("back-still", 1, nullptr)).c_str());
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_FALSE(has_password(kept.json.get()));
    // The still alias was changed in the same request, which proves that the update was carried
    // out and that the passwords were not kept merely because nothing was written.
    EXPECT_EQ(text_of(member(kept.json.get(), "still"), "alias"), "back-still");
    auto stored = rows("SELECT video_password, still_password FROM camera WHERE id = " + id, 2);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], (std::vector<std::string>{"video-pw", "still-pw"}));
    // Only the video stream carries a password this time. The row must then hold the new one
    // beside the old still password, so each stream is decided on its own.
    ASSERT_EQ(http("PUT", "/apiv1/camera/update",
                   camera(id, stream("front", 2, "new-pw"), stream("back-still", 1, nullptr)).c_str())
                  .status,
              200);
    stored = rows("SELECT video_password, still_password FROM camera WHERE id = " + id, 2);
    EXPECT_EQ(stored[0], (std::vector<std::string>{"new-pw", "still-pw"}));
    // A password of another type is refused, not taken as absent.
    EXPECT_EQ(
        err_of(http(
            "PUT", "/apiv1/camera/update",
            camera(id, q("{'alias':'front','url':'u','auth':2,'username':'v','password':5}"), stream("s", 1)).c_str())),
        "20");
}

TEST_F(PlacesRules, StreamSearchAnswersTheCredentialsToThisMachine) {
    create("camera", camera("", stream("gate cam", 1, "gate-pw"), stream("gate-still", 2, "still-pw")));
    // The empty video alias is there for the lookup of an empty alias further down, which would
    // find this camera if empty aliases were matched.
    create("camera", camera("", stream("", 0, ""), stream("yard", 3, "yard-pw")));
    struct Case {
        const char *body;
        const char *alias;
        const char *auth;
        const char *password;
    };
    // The first alias is sent percent-encoded and must find "gate cam", so the handler decodes it
    // before the lookup. The cases cover one video stream and two still streams.
    for (const Case &c : {Case{R"({"alias":"gate%20cam"})", "gate cam", "1", "gate-pw"},
                          Case{R"({"alias":"gate-still"})", "gate-still", "2", "still-pw"},
                          Case{R"({"alias":"yard"})", "yard", "3", "yard-pw"}}) {
        SCOPED_TRACE(c.body);
        HttpAnswer answer = http("POST", "/apiv1/camera/streamsearch", c.body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(text_of(answer.json.get(), "alias"), c.alias);
        EXPECT_EQ(text_of(answer.json.get(), "auth"), c.auth);
        EXPECT_EQ(text_of(answer.json.get(), "username"), "viewer");
        EXPECT_EQ(text_of(answer.json.get(), "password"), c.password);
        EXPECT_EQ(text_of(answer.json.get(), "url"), std::string("rtsp://127.0.0.1/") + c.alias);
    }
    // The empty alias of a camera without a video stream names nothing.
    for (const char *body : {R"({"alias":"nothing"})", R"({"alias":""})"})
        EXPECT_EQ(err_of(http("POST", "/apiv1/camera/streamsearch", body)), "30") << body;
    // A missing alias is a parameter error, 20, whereas the empty alias above is a failed lookup,
    // 30.
    EXPECT_EQ(err_of(http("POST", "/apiv1/camera/streamsearch", "{}")), "20");
}

// The guard has let the caller in (a token, or this machine): the password
// goes to this machine only, whoever else asks with a token.
TEST_F(PlacesRules, StreamSearchKeepsThePasswordFromOtherHosts) {
    create("camera", camera("", stream("gate", 1, "gate-pw"), stream("gate-still", 2, "still-pw")));
    struct Peer {
        const char *address;
        int family;
        bool this_machine;
    };
    for (const Peer &p : {Peer{"192.0.2.7", AF_INET, false}, Peer{"2001:db8::1", AF_INET6, false},
                          Peer{"::ffff:198.51.100.2", AF_INET6, false}, Peer{nullptr, 0, false},
                          Peer{"127.0.0.1", AF_INET, true}, Peer{"127.0.0.2", AF_INET, true},
                          Peer{"::1", AF_INET6, true}, Peer{"::ffff:127.0.0.1", AF_INET6, true}}) {
        SCOPED_TRACE(p.address != nullptr ? p.address : "no peer known");
        // Starts out zeroed, so the case without an address keeps a peer_len of 0 and an unset
        // family.
        tul_serv_req req{};
        if (p.family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&req.peer);
            in->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, p.address, &in->sin_addr), 1);
            req.peer_len = sizeof(sockaddr_in);
        } else if (p.family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&req.peer);
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, p.address, &in6->sin6_addr), 1);
            req.peer_len = sizeof(sockaddr_in6);
        }
        tul::JsonPtr body(json_tokener_parse(R"({"alias":"gate"})"));
        // Only borrowed from body, which therefore has to live until the handler has returned.
        req.json = body.get();
        tul_serv_res res{};
        // The handler is called without the server around it, so the status and the answer object
        // it works on are set up here.
        res.status = 200;
        res.json = json_object_new_object();
        camera_rest_streamsearch(&req, &res);
        // A foreign host is not refused. It gets the same status, alias, user name and method,
        // just without the password.
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(text_of(res.json, "alias"), "gate");
        EXPECT_EQ(text_of(res.json, "username"), "viewer");
        EXPECT_EQ(text_of(res.json, "auth"), "1");
        // Copied into a string because the returned text belongs to the JSON object, which is
        // released below.
        const std::string text = json_object_to_json_string(res.json);
        if (p.this_machine)
            EXPECT_EQ(text_of(res.json, "password"), "gate-pw");
        else
            EXPECT_EQ(text.find("-pw"), std::string::npos) << text;
        // Nothing else frees this object. The fatal assertions all come before it is created, so a
        // failed check cannot skip the release.
        json_object_put(res.json);
    }
}

} // namespace
