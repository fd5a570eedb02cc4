// The reader routes over a real server and the real database daemons: the
// family with its last code and database-event reactions, the generic HTTP
// reader and camera posts with their rules, and who may post without a
// token.
#include "child_process.h"
#include "db_test_support.hpp"
#include "olep_capture.h"

#include "auth/guard.h"
#include "auth/tokens.h"
#include "dblink/db_events.h"
#include "dblink/db_worker.h"
#include "hal/hal.h"
#include "olep/olep.h"
#include "olep/olep_outbox.h"
#include "readers/reader_drivers.h"
#include "readers/readers.h"

#include <json-c/json.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <libmdbp/client.h>
#include <libtul/handles.hpp>
#include <libtul/serv.h>
#include <libtul/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using passage_test::kLocalModule;
using passage_test::kOtherModule;

// What the daemon's guard does for these routes: a token, or a reader
// posting from its own address.
bool guard(tul_serv_req *req, tul_serv_res *res) {
    // The token is tried first, and the sender's address matters only when that fails. The
    // predicate passed in is constant true, so it adds no condition of its own.
    if (auth_guard_allows(*req, [] { return true; }) || readers_request_is_from_device(*req))
        return true;
    res->status = 401;
    return false;
}

// A code read somewhere in the cluster, as the code event handler records it.
void test_scan(tul_serv_req *, tul_serv_res *) { readers_record_scan(4242, 1, "CODE1", "car-9"); }

// The static initializer runs once per process: the routes are registered a single time and the
// tests share one server. A failed start yields 0, which SetUp turns into a test failure.
uint16_t server_port() {
    static const uint16_t port = [] {
        readers_register_rest_routes();
        // Its READ tells a WebSocket client that the server knows it.
        readers_register_ws_routes();
        // Gives the WebSocket client script a way to cause a scan inside this process once it is
        // connected.
        tul_serv_add_rest_route(TUL_SERV_POST, "/test/scan", true, test_scan);
        tul_serv_add_middleware("auth", guard);
        // The server is started with port 0 and the real port is read back, so the tests depend on
        // no fixed number.
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

// A status of 0 means that curl gave no usable answer; it equals none of the expected codes. json
// stays null in that case, so tests check it before reading keys.
struct Answer {
    int status = 0;
    tul::JsonPtr json;
};

struct Request {
    const char *method;
    std::string path;
    std::string body;
    std::string from;
    std::string token;
};

Answer http(const char *method, const std::string &path, const std::string &body = "",
            const std::string &from = "127.0.0.1", const std::string &token = "") {
    const Request r{method, path, body, from, token};
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10", "--interface", r.from, "-X", r.method,
                                     "-o", "-", "-w", "\n%{http_code}"};
    // The token travels as a cookie. Without one the request carries no credentials and only the
    // source address can let it in.
    if (!r.token.empty())
        argv.insert(argv.end(), {"-b", "acs_token=" + r.token});
    if (!r.body.empty())
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", r.body});
    argv.push_back("http://127.0.0.1:" + std::to_string(server_port()) + r.path);
    ChildResult child = run_child(argv, 20);
    Answer answer;
    // The body may contain line breaks itself, so the last one marks the border. Output of
    // "{}\n200" gives the body "{}" and the status 200.
    const size_t cut = child.output.rfind('\n');
    if (child.status != 0 || cut == std::string::npos)
        return answer;
    answer.status = std::atoi(child.output.c_str() + cut + 1);
    const std::string text = child.output.substr(0, cut);
    answer.json.reset(tul_type_json_parse(text.c_str(), static_cast<int32_t>(text.size())));
    return answer;
}

// Lets JSON be written with single quotes in C++ strings. It replaces each of them, so no value
// passed through here may contain an apostrophe.
std::string q(std::string text) {
    std::replace(text.begin(), text.end(), '\'', '"');
    return text;
}

// A missing key and a JSON null both give an empty string. Numbers come back as text, which is why
// the tests compare types and error codes with strings such as "2".
std::string text_at(json_object *object, const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) && value != nullptr ? json_object_get_string(value) : "";
}

struct ReaderSpec {
    const char *name;
    int type = 13;
    int connection = 8;
    const char *module = kLocalModule;
    const char *address = "127.0.0.2";
    int64_t ticket_template = 0;
};

// With an id the body fits the update route, without one the create route. Passage 901 and zone
// 902 are fixed here and return in the expected code events as p=901 and z=902.
std::string reader_body(const ReaderSpec &s, const std::string &id = "") {
    return q("{" + (id.empty() ? std::string() : "'id':'" + id + "',") + "'name':'" + s.name + "','moduleid':'" +
             s.module + "','passage':'901','zone':'902','type':" + std::to_string(s.type) +
             ",'connection':" + std::to_string(s.connection) + ",'port':1,'address':'" + s.address +
             "','baudrate':9600,'arm_input':0,'disarm_after_scan':false,'scan_allowed_input':0,"
             "'enable_buzzer':true,'ticket_template':'" + std::to_string(s.ticket_template) + "'}");
}

class ReaderRest : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so it must be checked
        // here before going on without a database.
        if (HasFatalFailure())
            return;
        hal_set_board(kLocalModule, hal_board_ops{});
        passage_test::capture_olep();
        ASSERT_NE(server_port(), 0);
        readers_register_events();
        // From here on SQL events of the database client reach db_events_on_sql. The tests need
        // this for a created, moved or deleted row to start or stop its driver.
        mdbp_client_set_sql_event_handler(db_events_on_sql, nullptr);
        ASSERT_TRUE(auth_token_issue(token_));
    }
    void TearDown() override {
        // The order matters. The event handler goes first so that no new reactions arrive, then
        // the worker finishes those already queued, and only then are the readers stopped.
        // Stopping them earlier would let a queued reaction start one again.
        mdbp_client_set_sql_event_handler(nullptr, nullptr);
        EXPECT_TRUE(db_worker_wait_idle(std::chrono::seconds(5)));
        readers_deinit_all();
        olep_set_sender(nullptr);
        AccessDbTest::TearDown();
    }

    // Creates the reader over REST; its id.
    std::string create(const ReaderSpec &spec) {
        Answer a = http("POST", "/apiv1/reader/create", reader_body(spec), "127.0.0.1", token_);
        EXPECT_EQ(a.status, 200);
        // An empty id stands for a failed creation; callers assert on it before using it in a path
        // or query.
        return a.json ? text_at(a.json.get(), "id") : "";
    }

    // Reactions to database events arrive some time after the request has been answered, so tests
    // poll every 10 ms for up to 5 seconds. The condition is tested before the deadline, so one
    // that already holds returns at once.
    template <typename Pred> static bool eventually(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    bool logged(const std::string &text) const {
        return eventually([&] { return log_text().find(text) != std::string::npos; });
    }

    std::string token_;
};

TEST_F(ReaderRest, FamilyLastCodeAndTheDriversTheRowsStart) {
    const std::string id = create({"gate"});
    ASSERT_FALSE(id.empty());
    const int64_t n = std::stoll(id);
    EXPECT_TRUE(eventually([&] { return readers_find_record(n) != nullptr; })) << "a new row starts its driver";

    // The scan is recorded directly, with no car id, so this part needs no device or post.
    readers_record_scan(n, 2, "4711", nullptr);
    Answer one = http("GET", "/apiv1/reader/" + id, "", "127.0.0.1", token_);
    Answer last = http("GET", "/apiv1/reader/" + id + "/code/last", "", "127.0.0.1", token_);
    ASSERT_TRUE(one.json && last.json);
    // The single-reader route and the last-code route must give the same JSON text, so the last
    // scan is part of both.
    EXPECT_STREQ(json_object_to_json_string(one.json.get()), json_object_to_json_string(last.json.get()));
    json_object *scan = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(last.json.get(), "last_scan", &scan));
    EXPECT_EQ(text_at(scan, "code"), "4711");
    EXPECT_EQ(text_at(scan, "type"), "2");

    // Moved to another module: the driver here stops.
    ReaderSpec moved{"gate"};
    // Only the module differs from the row created above. The driver has to stop because the
    // reader is no longer local, although its row still exists.
    moved.module = kOtherModule;
    EXPECT_EQ(http("PUT", "/apiv1/reader/update", reader_body(moved, id), "127.0.0.1", token_).status, 200);
    EXPECT_TRUE(eventually([&] { return readers_find_record(n) == nullptr; }));

    EXPECT_EQ(http("DELETE", "/apiv1/reader/delete", q("{'id':'" + id + "'}"), "127.0.0.1", token_).status, 200);
    // Deleting a reader also removes its last scanned code, which lives in a separate table.
    EXPECT_EQ(number("SELECT COUNT(*) FROM memdb.reader_last_scanned_code WHERE reader = " + id), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM reader WHERE id = " + id), 0);
}

TEST_F(ReaderRest, RequestsThatAreRefused) {
    ReaderSpec qr_template{"qr"};
    qr_template.ticket_template = 1; // the seeded user QR template is of another kind
    Answer a = http("POST", "/apiv1/reader/create", reader_body(qr_template), "127.0.0.1", token_);
    // Refusals for bad content are read from the err key in the body, not from the HTTP status.
    ASSERT_TRUE(a.json);
    EXPECT_EQ(text_at(a.json.get(), "err"), "20");
    Answer missing = http("POST", "/apiv1/reader/create", q("{'name':'x'}"), "127.0.0.1", token_);
    ASSERT_TRUE(missing.json);
    EXPECT_EQ(text_at(missing.json.get(), "err"), "20");
    EXPECT_EQ(http("GET", "/apiv1/reader/all").status, 401);
}

// One post to the scan route. The type selects which of the two created readers the body names,
// and event tells whether exactly one code event or none must go out.
struct PostCase {
    const char *what;
    int type;          // of the reader the body names
    const char *from;  // source address of the request
    bool with_token;
    int status;
    bool event;        // a code event went out
};

TEST_F(ReaderRest, GenericReaderPostsAndWhoMayPostWithoutAToken) {
    const std::string http_reader = create({"door", 13});
    const std::string badge_reader = create({"badge", 4, 5});
    ASSERT_FALSE(http_reader.empty());
    // Address and token are alternatives for the guard, while the type is checked again by the
    // handler. The last case shows the difference: the token gets the post a 200, yet no event
    // follows because type 4 is not a generic HTTP reader.
    const PostCase cases[] = {
        {"from its address", 13, "127.0.0.2", false, 200, true},
        {"from elsewhere", 13, "127.0.0.3", false, 401, false},
        {"from elsewhere with a token", 13, "127.0.0.3", true, 200, true},
        {"another type from its address", 4, "127.0.0.2", false, 401, false},
        {"another type with a token", 4, "127.0.0.1", true, 200, false},
    };
    for (const PostCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Discards events left from the previous case, so the count below belongs to this post
        // alone.
        passage_test::take_captured();
        const std::string &id = c.type == 13 ? http_reader : badge_reader;
        Answer a = http("POST", "/apiv1/reader/scan", q("{'id':'" + id + "','type':2,'code':'1234'}"), c.from,
                         c.with_token ? token_ : "");
        EXPECT_EQ(a.status, c.status);
        const std::vector<std::string> sent = passage_test::take_captured();
        if (c.event) {
            ASSERT_EQ(sent.size(), 1u);
            // The event combines the posted type and code with the stored row: z=902 and p=901
            // come from the reader, t=2 and c=1234 from the body.
            EXPECT_EQ(sent[0], std::string("evt/accesscode m=") + kLocalModule + " r=" + id +
                                   " z=902 p=901 t=2 c=1234");
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
    EXPECT_TRUE(logged("Reader " + badge_reader + " is not a generic HTTP reader, not handling POST\n"));
}

TEST_F(ReaderRest, GenericReaderBodiesThatAreIgnored) {
    const std::string id = create({"door", 13});
    // A null logged member means that the case is checked only by its status and by the absence of
    // an event. These are the bodies with no code and with the type given as a string instead of a
    // number.
    struct Case {
        std::string body;
        const char *logged;
    } cases[] = {
        {"{'id':'" + id + "','type':3,'code':'1'}", "Unsupported code type (3) in POST body from generic HTTP reader\n"},
        {"{'id':'12345','type':1,'code':'1'}", "Reader with id '12345' is unknown, not handling POST\n"},
        {"{'id':'" + id + "','type':1}", nullptr},
        {"{'id':'" + id + "','type':'1','code':'1'}", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // Ignored bodies are still answered with 200, so the sender cannot tell; only the log and
        // the missing event show it. The token keeps the guard out of the picture.
        EXPECT_EQ(http("POST", "/apiv1/reader/scan", q(c.body), "127.0.0.1", token_).status, 200);
        if (c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged));
        }
    }
    // Checked once after the loop, since nothing takes the captured events in between: a single
    // event from one of the cases would fail here.
    EXPECT_TRUE(passage_test::take_captured().empty());
}

TEST_F(ReaderRest, ScansAreStoredAndBroadcast) {
    ChildResult child = run_child({"/usr/bin/python3", ORVO_SOURCE_DIR "/tests/lib/ws_client.py", "event",
                                   std::to_string(server_port()), "/v1/reader/scan", "--token", token_, "--ready",
                                   "/v1/reader/all", "--post", "/test/scan"},
                                  30);
    ASSERT_EQ(child.status, 0) << child.output;
    tul::JsonPtr got(tul_type_json_parse(child.output.c_str(), static_cast<int32_t>(child.output.size())));
    ASSERT_TRUE(got) << child.output;
    json_object *body = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(got.get(), "body", &body));
    EXPECT_EQ(text_at(got.get(), "method"), "3");
    EXPECT_EQ(text_at(body, "reader"), "4242");
    EXPECT_EQ(text_at(body, "type"), "1");
    EXPECT_EQ(text_at(body, "code"), "CODE1");
    const auto stored = rows("SELECT timestamp, code_type, code, car_id FROM memdb.reader_last_scanned_code "
                             "WHERE reader = 4242", 4);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], text_at(body, "time"));
    EXPECT_EQ(stored[0][1], "1");
    EXPECT_EQ(stored[0][2], "CODE1");
    EXPECT_EQ(stored[0][3], "car-9");
}

// An input connection arms the readers of this module that name it as
// their arm input, and no others.
TEST_F(ReaderRest, InputsArmTheirReaders) {
    // Static because the driver lambdas below capture nothing. It has no lock and is read right
    // after the input calls, so arming has to happen before readers_input_changed returns.
    static std::vector<std::string> armed;
    static const ReaderDriver kArmable{
        [](ReaderDriverRecord &, int) { return true; },
        [](ReaderDriverRecord &, int) { return true; },
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        [](ReaderDriverRecord &r, bool on) { return armed.push_back(r.reader.name + (on ? " on" : " off")), true; },
    };
    // Type 11 gets a driver with an armed slot, which turns each arming into a line such as
    // "armed-here on".
    readers_set_driver(11, &kArmable);
    ReaderSpec by_arm{"armed-here", 11, 1};
    ReaderSpec elsewhere{"armed-elsewhere", 11, 1};
    elsewhere.module = kOtherModule;
    ASSERT_FALSE(create(by_arm).empty());
    ASSERT_FALSE(create(elsewhere).empty());
    // Without a WHERE clause this gives input 77 to both readers created so far. The third reader
    // is created afterwards and so keeps the arm_input of 0 from its body.
    ASSERT_TRUE(run("UPDATE reader SET arm_input = 77"));
    ReaderSpec by_scan{"scan-allowed", 11, 1};
    ASSERT_FALSE(create(by_scan).empty());
    // This reader names input 77 only as the input that allows scans, which must not arm it.
    ASSERT_TRUE(run("UPDATE reader SET scan_allowed_input = 77 WHERE name = 'scan-allowed'"));
    ASSERT_TRUE(run("UPDATE reader SET arm_input = 0 WHERE name = 'scan-allowed'"));
    readers_input_changed(77, true);
    readers_input_changed(77, false);
    // No reader names input 78, so the call must add nothing to the list.
    readers_input_changed(78, true);
    EXPECT_EQ(armed, (std::vector<std::string>{"armed-here on", "armed-here off"}));
    // The driver table outlives the test, so the entry is taken out again for the tests that
    // follow.
    readers_set_driver(11, nullptr);
}

// Adds one plate camera, a reader of type 17 with ticket template 44, to the server and database
// set up by ReaderRest.
class CameraRest : public ReaderRest {
  protected:
    void SetUp() override {
        ReaderRest::SetUp();
        if (HasFatalFailure())
            return;
        // The template must exist before the camera that refers to it is created. Unlike template
        // 1, which the create route refuses for a reader, this one has the kind the route accepts.
        ASSERT_TRUE(run("INSERT INTO ticket_template (id, name, type, title) VALUES (44, 'anpr', 4, '')"));
        ReaderSpec camera{"lane", 17};
        camera.ticket_template = 44;
        camera_ = create(camera);
        ASSERT_FALSE(camera_.empty());
    }

    int post(const std::string &plate, const std::string &state, const std::string &car_id = "") {
        std::string body = "{'plateUTF8':'" + plate + "','carState':'" + state + "','sensorProviderID':'" + camera_ +
                           "'" + (car_id.empty() ? "" : ",'carID':'" + car_id + "'") + "}";
        return http("POST", "/apiv1/reader/axis/scan", q(body), "127.0.0.2").status;
    }

    // Returns an empty string when the camera has no stored scan, which the tests for ignored
    // bodies use as proof that nothing was recorded.
    std::string last_code() {
        auto r = rows("SELECT code FROM memdb.reader_last_scanned_code WHERE reader = " + camera_, 1);
        return r.empty() ? "" : r[0][0];
    }

    std::string camera_;
};

TEST_F(CameraRest, NewPlatesAndCorrections) {
    ASSERT_EQ(post("AB123", "new", "car-1"), 200);
    EXPECT_EQ(last_code(), "AB123");
    std::vector<std::string> sent = passage_test::take_captured();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("r=" + camera_ + " z=902 p=901 t=1 c=AB123"), std::string::npos) << sent[0];
    EXPECT_TRUE(logged("ANPR plate 'AB123' from reader " + camera_ + "\n"));

    // A ticket issued for the plate after it was read.
    ASSERT_TRUE(run("INSERT INTO ticket (id, template, created, txt_field_0) VALUES (5001, 44, " +
                    std::to_string(std::time(nullptr) + 1) + ", 'AB123')"));
    // The same plate and time, but on template 1 instead of the camera's 44. A correction must
    // leave this ticket alone.
    ASSERT_TRUE(run("INSERT INTO ticket (id, template, created, txt_field_0) VALUES (5002, 1, " +
                    std::to_string(std::time(nullptr) + 1) + ", 'AB123')"));

    EXPECT_EQ(post("AB123", "update", "car-1"), 200); // the same plate: nothing
    EXPECT_EQ(post("AB124", "update", "car-2"), 200); // another car: stale
    EXPECT_TRUE(logged("Ignoring stale plate correction 'AB123' -> 'AB124' on reader " + camera_ +
                       ": carID 'car-2' != stored 'car-1'\n"));
    EXPECT_EQ(last_code(), "AB123");
    // Neither of the two updates may have been applied, so no correction line may exist yet.
    EXPECT_EQ(log_text().find("ANPR plate correction"), std::string::npos);

    EXPECT_EQ(post("AB128", "lost"), 200); // no carID: applied
    // The correction starts from AB123, which shows that the stale AB124 was not kept in between.
    EXPECT_TRUE(logged("ANPR plate correction for reader " + camera_ + ": 'AB123' -> 'AB128' (lost)\n"));
    EXPECT_EQ(last_code(), "AB128");
    // Ticket 5001 follows the correction to AB128. Ticket 5002 keeps AB123 because of its
    // template.
    EXPECT_EQ(rows("SELECT txt_field_0 FROM ticket ORDER BY id", 1),
              (std::vector<std::vector<std::string>>{{"AB128"}, {"AB123"}}));
    EXPECT_TRUE(passage_test::take_captured().empty()) << "a correction makes no new decision";
}

TEST_F(CameraRest, TicketsIssuedBeforeTheReadKeepTheirPlate) {
    // Created an hour before the read, so the ticket was not issued for this plate reading. The
    // correction changes the last code to CD2 but must leave the ticket at CD1.
    ASSERT_TRUE(run("INSERT INTO ticket (id, template, created, txt_field_0) VALUES (6001, 44, " +
                    std::to_string(std::time(nullptr) - 3600) + ", 'CD1')"));
    ASSERT_EQ(post("CD1", "new"), 200);
    ASSERT_EQ(post("CD2", "update"), 200);
    EXPECT_TRUE(logged("ANPR plate correction for reader " + camera_ + ": 'CD1' -> 'CD2' (update)\n"));
    EXPECT_EQ(last_code(), "CD2");
    EXPECT_EQ(rows("SELECT txt_field_0 FROM ticket WHERE id = 6001", 1), (std::vector<std::vector<std::string>>{{"CD1"}}));
}

TEST_F(CameraRest, BodiesThatAreIgnored) {
    // A missing carState and one that is null take different paths: the first is logged as
    // missing, the second is treated as the unknown state 'null'.
    struct Case {
        std::string body;
        const char *logged;
    } cases[] = {
        {"{'carState':'new','sensorProviderID':'" + camera_ + "'}", "Missing 'plateUTF8' in AXIS POST\n"},
        {"{'plateUTF8':'','carState':'new','sensorProviderID':'" + camera_ + "'}", "Empty plate text in AXIS POST\n"},
        {"{'plateUTF8':'X1','sensorProviderID':'" + camera_ + "'}", "Missing 'carState' in AXIS POST\n"},
        {"{'plateUTF8':'X1','carState':null,'sensorProviderID':'" + camera_ + "'}",
         "Ignoring carState 'null' for plate 'X1'\n"},
        {"{'plateUTF8':'X1','carState':'parked','sensorProviderID':'" + camera_ + "'}",
         "Ignoring carState 'parked' for plate 'X1'\n"},
        {"{'plateUTF8':'X1','carState':'new'}", "Missing 'sensorProviderID' in AXIS POST\n"},
        {"{'plateUTF8':'X1','carState':'new','sensorProviderID':'777'}",
         "Reader with id '777' is unknown, not handling POST\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // Sent with a token because some of these bodies name no known camera, so the sender's
        // address could not get them past the guard to the checks meant here.
        EXPECT_EQ(http("POST", "/apiv1/reader/axis/scan", q(c.body), "127.0.0.1", token_).status, 200);
        EXPECT_TRUE(logged(c.logged));
    }
    EXPECT_TRUE(passage_test::take_captured().empty());
    // Besides sending no event, none of the bodies may leave a stored scan.
    EXPECT_EQ(last_code(), "");
}

TEST_F(CameraRest, OnlyTheCameraItselfPostsWithoutAToken) {
    const std::string body = "{'plateUTF8':'Z9','carState':'new','sensorProviderID':'" + camera_ + "'}";
    EXPECT_EQ(http("POST", "/apiv1/reader/axis/scan", q(body), "127.0.0.3").status, 401);
    const std::string generic = create({"door", 13});
    const std::string other = "{'plateUTF8':'Z9','carState':'new','sensorProviderID':'" + generic + "'}";
    EXPECT_EQ(http("POST", "/apiv1/reader/axis/scan", q(other), "127.0.0.2").status, 401);
    // The token passes the guard, but the handler still checks the type: the answer is 200, the
    // post is logged and nothing is stored.
    EXPECT_EQ(http("POST", "/apiv1/reader/axis/scan", q(other), "127.0.0.1", token_).status, 200);
    EXPECT_TRUE(logged("Reader " + generic + " is not a licence-plate camera, not handling POST\n"));
    EXPECT_EQ(last_code(), "");
}

// With the broker away every code read waits in the decision queue: past
// its bound both reader routes answer 503, and the code is refused at its
// reader with a log line rather than taken in.
TEST_F(CameraRest, PastTheDecisionQueueBoundTheReaderRoutesAnswer503) {
    const std::string door = create({"door", 13});
    ASSERT_FALSE(door.empty());
    // A port bound and never listened on refuses every connection, and no
    // other test can take it while the socket is held.
    uint16_t closed_port = 0;
    tul::UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr *>(&address), length), 0);
        ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
        closed_port = ntohs(address.sin_port);
    }
    ::setenv("ORVO_GROUPTALK_PORT", std::to_string(closed_port).c_str(), 1);
    olep_set_sender(nullptr);
    olep_set_decision_bound_ms(600000);
    olep_set_decision_queue_bound(2);
    ASSERT_TRUE(olep_start());
    auto scan = [&](const std::string &code) {
        return http("POST", "/apiv1/reader/scan", q("{'id':'" + door + "','type':1,'code':'" + code + "'}"),
                    "127.0.0.1", token_)
            .status;
    };
    EXPECT_EQ(scan("1001"), 200);
    EXPECT_EQ(scan("1002"), 200);
    EXPECT_EQ(olep_decision_queue_length(), 2u);
    EXPECT_EQ(scan("1003"), 503);
    EXPECT_TRUE(logged("Refused code at reader " + door + ": the decision queue is full\n"));
    EXPECT_EQ(post("AB123", "new"), 503);
    EXPECT_TRUE(logged("Refused code at reader " + camera_ + ": the decision queue is full\n"));
    // Refused before it was taken in: not the camera's last plate.
    EXPECT_EQ(last_code(), "");
    EXPECT_EQ(olep_decision_queue_length(), 2u);
    olep_outbox::clear();
    olep_set_decision_queue_bound(0);
    olep_set_decision_bound_ms(kOlepDefaultDecisionBoundMs);
}

} // namespace
