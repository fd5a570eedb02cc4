// The request path of the HTTP server without a socket of its own: bytes go
// in through the connection entry point, the answers come out of a socket
// pair, so every byte of them can be checked.
#include "../src/serv_test.h"
#include "serv_test_support.h"

#include <libtul/serv.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

using namespace serv_test;

namespace {

// The id is either a UUID or up to 19 digits with an optional minus sign. The expression has
// braces of its own, such as {8}, so the slug ends at the brace that matches its first one and not
// at the next closing brace.
constexpr const char *kTicket =
    "/apiv1/ticket/{id:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|-?\\d{1,19}}/state";

// What the last handler saw.
struct Seen {
    std::string route;
    uint32_t method = 0;
    std::string path;
    std::vector<std::pair<std::string, std::string>> params, query, cookies;
    std::string body;
    // Only whether a parsed body was there; the object itself is not kept.
    bool json = false;
    std::vector<std::string> middlewares;
    // Counts handler runs since the last reset. A refused request is expected to leave it at 0.
    int calls = 0;
};
// Handlers and middlewares get no argument of the test's own, so they report here. SetUp clears
// it; a test that sends several requests and compares routes clears it itself in between.
Seen g_seen;

// Makes a copy, so that nothing kept here points into the request. A null and an empty string both
// come out as "".
std::string str(const tul_str &s) { return s.ptr != nullptr && s.len > 0 ? std::string(s.ptr, s.len) : ""; }

// Keeps the order and any repeated key, so the comparisons check both.
std::vector<std::pair<std::string, std::string>> pairs(const tul_kv_pair_array &a) {
    std::vector<std::pair<std::string, std::string>> out;
    for (uint32_t i = 0; i < a.count; ++i)
        out.emplace_back(str(a.pairs[i].key), str(a.pairs[i].value));
    return out;
}

// One function per route without any user argument: the name is part of the type, so
// record<kInput> and record<kUser> are different functions. The name also goes into the answer,
// {"route":"input"} for instance, which shows from outside who handled the request.
template <const char *Name> void record(tul_serv_req *req, tul_serv_res *res) {
    g_seen.route = Name;
    g_seen.method = req->method;
    g_seen.path = str(req->path);
    g_seen.params = pairs(req->params);
    g_seen.query = pairs(req->query);
    g_seen.cookies = pairs(req->cookies);
    g_seen.body = str(req->body);
    g_seen.json = req->json != nullptr;
    ++g_seen.calls;
    json_object_object_add(res->json, "route", json_object_new_string(Name));
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char kRoot[] = "root", kInput[] = "input", kUser[] = "user", kTicketState[] = "ticket_state",
               kFirst[] = "first", kSecond[] = "second", kSlugAll[] = "slug_all", kLiteralAll[] = "literal_all",
               kAlt[] = "alternation", kJson[] = "json", kPut[] = "put", kPost[] = "post", kDelete[] = "delete",
               kSegment[] = "segment", kOwnType[] = "own_type", kGuarded[] = "guarded";

void own_type(tul_serv_req *req, tul_serv_res *res) {
    // Fills in the usual answer first, so the route can be checked like the others; only the
    // header differs.
    record<kOwnType>(req, res);
    tul_str name, value;
    // The lower-case name matters: the server's own Content-Type has to be recognised as the same
    // header and left out.
    tul_serv_res_add_header(res, *tul_type_str_new(&name, "content-type", -1),
                            *tul_type_str_new(&value, "text/plain", -1));
}

// Lets everything pass and only leaves its name, which makes the order of the middlewares visible.
bool first_middleware(tul_serv_req *, tul_serv_res *) {
    g_seen.middlewares.push_back("one");
    return true;
}

// Kept apart from Seen because the head middleware runs even when no handler follows. SetUp does
// not clear it.
struct HeadSeen {
    uint32_t method = 0;
    std::string path;
    std::vector<std::pair<std::string, std::string>> cookies;
    bool local = false;
};
HeadSeen g_head;

// Runs for every request, so all paths but /private leave at once. For that path it records what
// can be known from the head and then asks for a cookie named token; the value is not looked at.
bool head_guard(tul_serv_req *req, tul_serv_res *res) {
    if (str(req->path) != "/private")
        return true;
    g_head = HeadSeen{req->method, str(req->path), pairs(req->cookies), tul_serv_req_is_local(req)};
    // Not initialised here, so the test below relies on the lookup setting ptr to null when the
    // cookie is missing.
    tul_str token;
    tul_type_kv_pair_get_string(&token, &req->cookies, "token");
    if (token.ptr != nullptr)
        return true;
    // The status left here is the answer; returning false ends the request before its handler.
    res->status = 401;
    return false;
}

bool guard(tul_serv_req *req, tul_serv_res *res) {
    // Noted before the path is looked at, so the list shows the guard for requests it refuses too.
    g_seen.middlewares.push_back("guard");
    // rfind with position 0 only tests the start, so /guarded/x would be refused as well.
    if (str(req->path).rfind("/guarded", 0) != 0)
        return true;
    res->status = 401;
    json_object_object_add(res->json, "err", json_object_new_int(15));
    return false;
}

// Routes, limits and middlewares belong to the whole process and are set up once; each test gets a
// fresh connection on its own socket pair. Bytes are handed to the connection directly, so the
// answer is waiting at the far end when the call returns, and no thread is involved.
class Request : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The suite's set-up runs again when the tests are repeated in one process; the flag keeps
        // the routes from being registered twice.
        static std::once_flag once;
        std::call_once(once, [] {
            // 8192 bytes for the head and 65536 for a body. The sizes in the tests for oversized
            // requests are worked out from these two numbers.
            tul_serv_set_request_limits(8 * 1024, 64 * 1024);
            tul_serv_add_rest_route(TUL_SERV_GET, "/", false, record<kRoot>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/hal/input/{id:\\d+}", false, record<kInput>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/user/{id:-?\\d{1,19}}", false, record<kUser>);
            tul_serv_add_rest_route(TUL_SERV_GET, kTicket, false, record<kTicketState>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/twice/{id}", false, record<kFirst>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/twice/{id}", false, record<kSecond>);
            // The order of these two lines is part of the test: swapped, /order/all would reach
            // the literal route.
            tul_serv_add_rest_route(TUL_SERV_GET, "/order/{id}", false, record<kSlugAll>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/order/all", false, record<kLiteralAll>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/alt/{v:a|bb}/x", false, record<kAlt>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/seg/{a}-{b}", false, record<kSegment>);
            // true asks for a JSON body. The GET route below has it too, to show that the flag has
            // no effect on that method.
            tul_serv_add_rest_route(TUL_SERV_POST, "/json", true, record<kJson>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/json", true, record<kJson>);
            tul_serv_add_rest_route(TUL_SERV_PUT, "/method", false, record<kPut>);
            tul_serv_add_rest_route(TUL_SERV_POST, "/method", false, record<kPost>);
            tul_serv_add_rest_route(TUL_SERV_DELETE, "/method", false, record<kDelete>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/own-type", false, own_type);
            tul_serv_add_rest_route(TUL_SERV_GET, "/guarded", false, record<kGuarded>);
            tul_serv_add_rest_route(TUL_SERV_POST, "/private", false, record<kGuarded>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/private", false, record<kGuarded>);
            tul_serv_add_rest_route(TUL_SERV_POST, "/large", false, record<kPost>);
            // Lifts the limit to 204800 bytes for this one route; all others keep 65536.
            tul_serv_set_rest_route_max_body(TUL_SERV_POST, "/large", 200 * 1024);
            // Refused registrations change nothing.
            tul_serv_add_rest_route(0, "/bad", false, record<kRoot>);
            tul_serv_add_rest_route(5, "/bad", false, record<kRoot>);
            tul_serv_add_rest_route(TUL_SERV_GET, nullptr, false, record<kRoot>);
            tul_serv_add_rest_route(TUL_SERV_GET, "/bad", false, nullptr);
            // Middlewares run in the order they are added: first one, then guard.
            tul_serv_add_middleware("one", first_middleware);
            tul_serv_add_middleware("guard", guard);
            // Called as soon as the head is complete, before the body; the two above come later.
            tul_serv_add_head_middleware("head_guard", head_guard);
            ASSERT_TRUE(tul_serv_test_prepare());
        });
    }

    // Also called by hand, after TearDown, to get a new connection inside a test. The socket pair
    // is the same one then, so whatever was sent before must have been drained.
    void SetUp() override {
        g_seen = Seen{};
        struct sockaddr_in6 peer {};
        peer.sin6_family = AF_INET6;
        // An IPv4 loopback client as an IPv6 listener reports it. The head middleware test expects
        // it to count as local.
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &peer.sin6_addr);
        conn_ = tul_serv_test_conn_new(pair_.near, reinterpret_cast<sockaddr *>(&peer), sizeof peer);
    }
    void TearDown() override { tul_serv_test_conn_free(conn_); }

    // Feeds the bytes; open is whether the server keeps the connection.
    std::vector<Response> send(const std::string &bytes, bool head_only = false) {
        // The entry point takes bytes it may change. The copy keeps the caller's text intact.
        std::string copy = bytes;
        open_ = tul_serv_test_conn_feed(conn_, reinterpret_cast<uint8_t *>(copy.data()), copy.size());
        return parse_responses(drain(pair_.far), head_only);
    }
    // For requests that must give exactly one answer. With none it returns an empty Response, so
    // the caller's checks fail in the ordinary way instead of reading past the end.
    Response one(const std::string &bytes) {
        auto all = send(bytes);
        EXPECT_EQ(all.size(), 1u) << bytes;
        return all.empty() ? Response{} : all[0];
    }
    // extra holds whole header lines, each with its own line end; the last \r\n is the blank line
    // that closes the head.
    static std::string get(const std::string &path, const std::string &extra = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
    }
    // The length is taken from the body, so these requests are always framed correctly. Tests that
    // need a wrong length write the request out by hand.
    static std::string post(const std::string &path, const std::string &body, const std::string &extra = "") {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n" + extra + "\r\n" + body;
    }
    // The server's error page, byte for byte. A change to the page has to be made here too.
    static std::string page(int status, const std::string &reason) {
        return "<html><head><meta charset=\"utf-8\"><title>" + reason + " - Nimbra IoT</title></head><body><h1>" +
               std::to_string(status) + " " + reason +
               "</h1><hr/><p>Nimbra Embedded HTTP/Websocket server</p></body></html>";
    }

    // The server's side is near; the answers are read from far.
    Pair pair_;
    void *conn_ = nullptr;
    // Result of the last feed: false once the server wants the connection closed.
    bool open_ = false;
};

TEST(MethodBits, RestAndTopicMapsArePinned) {
    // Indexed by method code. The two maps differ: code 1 gives 2 for REST but 4 for topics. 0 and
    // 5 lie outside the valid codes and give 0, no bit at all.
    const uint32_t rest[] = {0, 2, 8, 4, 16, 0};
    const uint32_t ws[] = {0, 4, 2, 8, 16, 0};
    for (uint32_t code = 0; code <= 5; ++code) {
        EXPECT_EQ(tul_serv_test_method_bit(false, code), rest[code]) << code;
        EXPECT_EQ(tul_serv_test_method_bit(true, code), ws[code]) << code;
    }
}

TEST_F(Request, RoutesPatternsAndParams) {
    struct Case {
        std::string path;
        int status;
        std::string route;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // Mixes upper and lower case, since the pattern allows both.
    const std::string uuid = "0123abcd-4567-89AB-cdef-0123456789ab";
    // The numbers sit at the edge of the patterns: -9223372036854775808 has 19 digits after its
    // sign and matches, 12345678901234567890 has 20 and does not. One more digit after the UUID
    // makes its last group 13 long. A slash at the end of the path makes no difference.
    const std::vector<Case> cases = {
        {"/", 200, kRoot, {}},
        {"/apiv1/hal/input/7/", 200, kInput, {{"id", "7"}}},
        {"/apiv1/hal/input/-7", 404, "", {}},
        {"/apiv1/user/-9223372036854775808", 200, kUser, {{"id", "-9223372036854775808"}}},
        {"/apiv1/user/12345678901234567890", 404, "", {}},
        {"/apiv1/ticket/" + uuid + "/state", 200, kTicketState, {{"id", uuid}}},
        {"/apiv1/ticket/42/state/", 200, kTicketState, {{"id", "42"}}},
        {"/apiv1/ticket/42", 404, "", {}},
        {"/apiv1/ticket/" + uuid + "0/state", 404, "", {}},
        // The first registered of two routes on one pattern wins, and so
        // does a slug registered before a literal that it also matches.
        {"/twice/1", 200, kFirst, {{"id", "1"}}},
        {"/order/all", 200, kSlugAll, {{"id", "all"}}},
        // Alternation stays inside its slug.
        {"/alt/a/x", 200, kAlt, {{"v", "a"}}},
        {"/alt/bb/x", 200, kAlt, {{"v", "bb"}}},
        {"/alt/a", 404, "", {}},
        {"/seg/left-right", 200, kSegment, {{"a", "left"}, {"b", "right"}}},
        {"/seg/a/b-c", 404, "", {}},
        {"/nowhere", 404, "", {}},
    };
    for (const Case &c : cases) {
        // A 404 calls no handler, so without this the route of the case before would still stand
        // here.
        g_seen = Seen{};
        Response r = one(get(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(g_seen.route, c.route) << c.path;
        EXPECT_EQ(g_seen.params, c.params) << c.path;
        if (c.status == 404) {
            EXPECT_EQ(r.body, page(404, "Not Found")) << c.path;
            EXPECT_EQ(r.header("Content-Type"), "text/html");
        } else {
            EXPECT_EQ(r.body, "{\"route\":\"" + c.route + "\"}") << c.path;
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
        // An unknown path is an ordinary answer and does not cost the connection.
        EXPECT_TRUE(open_);
    }
}

TEST_F(Request, MethodsReachTheirRoutes) {
    for (auto [method, route] : {std::pair{"PUT", kPut}, {"POST", kPost}, {"DELETE", kDelete}}) {
        g_seen = Seen{};
        EXPECT_EQ(one(std::string(method) + " /method HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status, 200);
        EXPECT_EQ(g_seen.route, route);
    }
    // The path exists for three other methods, but a GET still gets 404.
    EXPECT_EQ(one(get("/method")).status, 404);
}

TEST_F(Request, QueryCookiesAndDecoding) {
    Response r = one(get("/twice/a%20b/?a=1&b=%41&flag&&c=%2Fx%", "Cookie: one=1; two=;three;four=x=y\r\n"));
    EXPECT_EQ(r.status, 200);
    // Only the start is compared, so the test does not settle whether the path itself is kept
    // decoded.
    EXPECT_EQ(g_seen.path.substr(0, 7), "/twice/");
    EXPECT_EQ(g_seen.params, (std::vector<std::pair<std::string, std::string>>{{"id", "a b"}}));
    // %41 becomes A, a name without = gets an empty value, and the empty piece between the two &
    // is dropped. In %2Fx% the first escape is decoded, while the lone % at the end stays.
    EXPECT_EQ(g_seen.query, (std::vector<std::pair<std::string, std::string>>{
                                {"a", "1"}, {"b", "A"}, {"flag", ""}, {"c", "/x%"}}));
    // Each cookie is cut at its first =, so four keeps x=y. The space after a semicolon may be
    // missing.
    EXPECT_EQ(g_seen.cookies, (std::vector<std::pair<std::string, std::string>>{
                                  {"one", "1"}, {"two", ""}, {"three", ""}, {"four", "x=y"}}));
}

TEST_F(Request, JsonBodies) {
    // Nothing at all, an object cut short, text after a complete value, and an open array: none of
    // them may reach the handler.
    for (const char *body : {"", "{", "{\"a\":1} x", "[1,"}) {
        g_seen = Seen{};
        Response r = one(post("/json", body));
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, page(400, "Bad Request"));
        EXPECT_EQ(g_seen.calls, 0);
    }
    // Sent on the same connection as the four refused bodies, so a 400 for bad JSON leaves it
    // usable.
    EXPECT_EQ(one(post("/json", "{\"a\":1}")).status, 200);
    EXPECT_TRUE(g_seen.json);
    g_seen = Seen{};
    // A GET never has its body parsed.
    EXPECT_EQ(one("GET /json HTTP/1.1\r\nContent-Length: 1\r\n\r\n{").status, 200);
    EXPECT_FALSE(g_seen.json);
    // The bytes still arrive as plain text, though they would not be valid JSON.
    EXPECT_EQ(g_seen.body, "{");
}

TEST_F(Request, ChunkedBodyIsGathered) {
    // The chunks of 4, 3 and 1 bytes cut the JSON in the middle; joined they give {"a":12}, which
    // is parsed only then.
    Response r = one("POST /json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:12\r\n1\r\n}\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(g_seen.body, "{\"a\":12}");
    EXPECT_TRUE(g_seen.json);
}

TEST_F(Request, HeadIsAnsweredLikeGetWithoutTheBody) {
    const Response full = one(get("/apiv1/hal/input/1"));
    auto head = send("HEAD /apiv1/hal/input/1 HTTP/1.1\r\n\r\n" + get("/"), true);
    ASSERT_GE(head.size(), 1u);
    EXPECT_EQ(head[0].status, 200);
    // The handler that ran last is that of the GET sent behind the HEAD.
    EXPECT_EQ(g_seen.route, kRoot);
    // The length is that of the body a GET would carry, 17 bytes for {"route":"input"}, although
    // none is sent.
    EXPECT_EQ(head[0].header("Content-Length"), std::to_string(full.body.size()));
    // No body follows: the next answer starts right after the head.
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(head[1].status, 200);
    // The first GET, the HEAD and the second GET: a HEAD runs the handler like a GET.
    EXPECT_EQ(g_seen.calls, 3);
    Response options = one("OPTIONS / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(options.status, 501);
    EXPECT_EQ(options.body, page(501, "Not Implemented"));
    EXPECT_EQ(g_seen.calls, 3);
}

TEST_F(Request, MiddlewaresRunInOrderAndStopTheHandler) {
    Response r = one(get("/guarded"));
    EXPECT_EQ(r.status, 401);
    // The JSON the middleware left is sent as the answer, not the HTML error page.
    EXPECT_EQ(r.body, "{\"err\":15}");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(g_seen.calls, 0);
    EXPECT_EQ(g_seen.middlewares, (std::vector<std::string>{"one", "guard"}));
    EXPECT_TRUE(open_);
}

TEST_F(Request, RemovedMiddlewareNoLongerRuns) {
    // Registered as guard: names are compared without regard to case.
    tul_serv_remove_middleware("GUARD");
    EXPECT_EQ(one(get("/guarded")).status, 200);
    EXPECT_EQ(g_seen.middlewares, std::vector<std::string>{"one"});
    // The list is shared by all tests, so the guard has to come back for those that follow. It is
    // added at the end, which restores the order one, guard.
    tul_serv_add_middleware("guard", guard);
}

TEST_F(Request, HandlerHeadersWin) {
    Response r = one(get("/own-type"));
    // The handler's header replaces the server's default instead of standing beside it.
    EXPECT_EQ(r.header_count("Content-Type"), 1u);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // The fixed form, such as Tue, 14 Nov 2023 22:13:20 GMT, is always 29 characters long.
    EXPECT_EQ(r.header("Date").size(), 29u);
}

TEST_F(Request, HeadInThreeSegmentsIsAnsweredOnceAfterTheLast) {
    const std::string request = get("/apiv1/hal/input/5");
    // The first cut falls right behind "GET ", the second 20 bytes later, so neither piece holds a
    // complete head.
    EXPECT_TRUE(send(request.substr(0, 4)).empty());
    EXPECT_TRUE(send(request.substr(4, 20)).empty());
    EXPECT_EQ(g_seen.calls, 0);
    auto all = send(request.substr(24));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(g_seen.params, (std::vector<std::pair<std::string, std::string>>{{"id", "5"}}));
}

TEST_F(Request, PipelinedRequestsAreAnsweredInOrder) {
    const std::string burst = get("/apiv1/hal/input/1") + post("/json", "{\"n\":2}") + get("/apiv1/user/3");
    // Whole, and cut at every byte so that the second half completes them.
    for (size_t cut = 0; cut <= burst.size(); ++cut) {
        // Every round uses the same connection, so anything left over from one round would spoil
        // the next. The first and the last cut leave one half empty: feeding zero bytes must do no
        // harm.
        std::vector<Response> all = send(burst.substr(0, cut));
        for (auto &r : send(burst.substr(cut)))
            all.push_back(r);
        ASSERT_EQ(all.size(), 3u) << cut;
        EXPECT_EQ(all[0].body, "{\"route\":\"input\"}");
        EXPECT_EQ(all[1].body, "{\"route\":\"json\"}");
        EXPECT_EQ(all[2].body, "{\"route\":\"user\"}");
        EXPECT_TRUE(open_);
    }
}

TEST_F(Request, CloseAndHttp10EndTheConnection) {
    // HTTP/1.1 keeps the connection unless told otherwise, HTTP/1.0 closes it unless told
    // otherwise.
    for (const std::string &request : {get("/", "Connection: close\r\n"), std::string("GET / HTTP/1.0\r\n\r\n")}) {
        // A second request travels in the same bytes. It must get no answer, since the first one
        // ended the connection.
        auto all = send(request + get("/"));
        ASSERT_EQ(all.size(), 1u) << request;
        EXPECT_EQ(all[0].header("Connection"), "close");
        EXPECT_FALSE(open_);
    }
    auto kept = send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].header("Connection"), "keep-alive");
    EXPECT_TRUE(open_);
}

TEST_F(Request, OversizedHeadTargetOrBodyIsRefused) {
    struct Case {
        // Fed one after the other, so a limit can be crossed in the middle of a request.
        std::vector<std::string> pieces;
        int status;
    };
    // 9000 bytes of value are more than the 8192 allowed for the whole head.
    const std::string long_header = "X-Long: " + std::string(9000, 'a') + "\r\n";
    // A target that is too long gives 414, other header bytes 431, a body 413. In the split target
    // the first piece has 4005 bytes and is fine; the second brings it to 9005. The chunk of hex
    // 10000 is 65536 bytes, exactly the limit, and only the one byte after it goes over.
    const std::vector<Case> cases = {
        {{get("/", long_header)}, 431},
        {{get("/", long_header).substr(0, 8500)}, 431}, // never complete
        {{"GET / HTTP/1.1\r\nX-Slow: ", std::string(9000, 'b')}, 431},
        {{get("/" + std::string(8 * 1024, 'p'))}, 414},
        {{"GET /" + std::string(4000, 'p'), std::string(5000, 'q')}, 414}, // in pieces
        {{"GET /" + std::string(9000, 'p')}, 414}, // the request line not even complete
        {{post("/json", std::string(64 * 1024 + 1, ' '))}, 413},
        {{"POST /json HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"}, 413},
        {{"POST /json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "10000\r\n" + std::string(65536, 'c'),
          "\r\n1\r\nd\r\n"}, 413},
        // A route may take more than the server's limit, and no more.
        {{post("/large", std::string(200 * 1024 + 1, ' '))}, 413},
    };
    for (const Case &c : cases) {
        // A refusal ends the connection, so each case starts on a new one. This also clears what
        // the handlers saw.
        TearDown();
        SetUp();
        std::vector<Response> all;
        for (const std::string &piece : c.pieces) {
            for (auto &r : send(piece))
                all.push_back(r);
            // The refusal may come before the last piece; what is left is not sent to a connection
            // that is finished.
            if (!open_)
                break;
        }
        ASSERT_EQ(all.size(), 1u) << c.pieces[0].substr(0, 60);
        EXPECT_EQ(all[0].status, c.status) << c.pieces[0].substr(0, 60);
        EXPECT_EQ(all[0].header("Connection"), "close");
        EXPECT_FALSE(open_);
        EXPECT_EQ(g_seen.calls, 0);
    }
    TearDown();
    SetUp();
    // 61442 bytes, just below the general limit. The next request has exactly the 204800 its route
    // allows, so the limit itself is still accepted.
    EXPECT_EQ(one(post("/json", "[" + std::string(60 * 1024, ' ') + "]")).status, 200);
    EXPECT_EQ(one(post("/large", std::string(200 * 1024, ' '))).status, 200);
}

// The head middleware refuses before a byte of the body is read: the
// answer goes out as soon as the head is complete, and the connection
// closes instead of waiting for the body.
TEST_F(Request, RefusedRequestsAreAnsweredBeforeTheirBody) {
    struct Case {
        // The head and at most the first bytes of a body that never arrives in full.
        std::string head;
        int status;
    };
    // The order of the checks shows in the status: a length of 99999999 is beyond the limit, yet
    // the answer is 401 and not 413. An unknown path and an unknown method are settled from the
    // head as well.
    const std::vector<Case> cases = {
        {"POST /private HTTP/1.1\r\nContent-Length: 60000\r\n\r\n{", 401},
        {"POST /private HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n", 401},
        // Refused by the guard before the body is found too large.
        {"POST /private HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 401},
        {"POST /nowhere HTTP/1.1\r\nContent-Length: 60000\r\n\r\n", 404},
        {"PATCH /json HTTP/1.1\r\nContent-Length: 60000\r\n\r\n", 501},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        // An answer has to come from these bytes alone; waiting for the promised body would leave
        // the list empty.
        auto all = send(c.head);
        ASSERT_EQ(all.size(), 1u) << c.head;
        EXPECT_EQ(all[0].status, c.status) << c.head;
        EXPECT_EQ(all[0].header("Connection"), "close");
        EXPECT_FALSE(open_);
        // What still comes is dropped: no second answer, no handler.
        EXPECT_TRUE(send(std::string(60000, 'x')).empty());
        EXPECT_EQ(g_seen.calls, 0);
    }
    // The head middleware saw what a guard needs; without a body the
    // connection stays.
    TearDown();
    SetUp();
    // The query is not part of the path, so /private?q=1 is still caught by the exact comparison
    // in head_guard.
    Response refused = one(get("/private?q=1", "Cookie: a=b\r\n"));
    EXPECT_EQ(refused.status, 401);
    // No body is outstanding here, so the next request can follow on the same connection.
    EXPECT_TRUE(open_);
    EXPECT_EQ(g_head.path, "/private");
    EXPECT_EQ(g_head.method, static_cast<uint32_t>(TUL_SERV_GET));
    EXPECT_EQ(g_head.cookies, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
    EXPECT_TRUE(g_head.local);
    // With the cookie the head middleware lets the request through, and only then is the body read
    // and handed on.
    EXPECT_EQ(one(post("/private", "{}", "Cookie: token=1\r\n")).status, 200);
    EXPECT_EQ(g_seen.body, "{}");
}

TEST_F(Request, ExpectContinueGetsItsInterimAnswerOnce) {
    const std::string head = "POST /json HTTP/1.1\r\nContent-Length: 7\r\nExpect: 100-continue\r\n\r\n";
    std::string got;
    std::string copy = head;
    // Fed directly and not through send, because the interim answer is compared as raw text.
    ASSERT_TRUE(tul_serv_test_conn_feed(conn_, reinterpret_cast<uint8_t *>(copy.data()), copy.size()));
    EXPECT_EQ(drain(pair_.far), "HTTP/1.1 100 Continue\r\n\r\n");
    // 4 of the 7 bytes: neither the real answer nor a second 100 Continue may come yet.
    EXPECT_TRUE(send("{\"a\"").empty());
    auto all = send(":1}");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, 200);
}

// Requests that two parties could frame two ways are refused with 400 and
// the connection closed; so is anything the parser cannot read.
TEST_F(Request, MalformedOrAmbiguousRequestsAnswer400AndClose) {
    // A complete chunked body. What is wrong with the requests that use it is in their headers
    // alone.
    const std::string chunk = "4\r\nabcd\r\n0\r\n\r\n";
    // Most cases concern where the body ends: a blank or tab before the colon, both framing
    // headers at once, a coding other than chunked, chunked under HTTP/1.0, and two different
    // lengths. With lengths 4 and 5 the final e belongs either to the body or to the next request.
    const std::vector<std::string> cases = {
        std::string("\x01\x02\x03 x\r\n\r\n", 9),
        "GET / HTTP/1.1\r\nNo colon\r\n\r\n",
        "POST /method HTTP/1.1\r\nContent-Length : 4\r\n\r\nabcd",
        "POST /method HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n" + chunk,
        "POST /method HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n" + chunk,
        "POST /method HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunk,
        "POST /method HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: gzip\r\n\r\nabcd",
        "POST /method HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" + chunk,
        "POST /method HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
        "GET / HTTP/1.1\r\nX(y): 1\r\n\r\n",
    };
    for (const std::string &bad : cases) {
        TearDown();
        SetUp();
        // A good request follows each bad one. Exactly one answer shows that the server does not
        // try to pick up again after the error.
        auto all = send(bad + get("/"));
        ASSERT_EQ(all.size(), 1u) << bad;
        EXPECT_EQ(all[0].status, 400) << bad;
        EXPECT_EQ(all[0].header("Connection"), "close") << bad;
        EXPECT_EQ(all[0].body, page(400, "Bad Request"));
        EXPECT_FALSE(open_) << bad;
    }
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(Request, UpgradeAnswersTheHandshakeOrStaysHttp) {
    // The sample key of the WebSocket standard, whose matching accept value is the one expected
    // below. The two have to be changed together.
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    std::string copy = get("/ws?x=1", upgrade);
    // false, though the handshake succeeded: the connection's life as HTTP is over.
    EXPECT_FALSE(tul_serv_test_conn_feed(conn_, reinterpret_cast<uint8_t *>(copy.data()), copy.size()));
    EXPECT_EQ(drain(pair_.far), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // The ordinary middlewares run before the switch, so a guard covers WebSocket requests too.
    EXPECT_EQ(g_seen.middlewares, (std::vector<std::string>{"one", "guard"}));
    TearDown();
    SetUp();
    // Refused by a middleware: the answer it left, and still HTTP.
    Response refused = one(get("/guarded", upgrade));
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(open_);
    EXPECT_EQ(one(get("/")).status, 200);
}

TEST(Cookies, TextAndReplacementByName) {
    LogCapture log;
    tul_serv_res res{};
    // Holds one [name, value] pair for each header. The test owns the array and gives it up at the
    // end.
    res.headers = json_object_new_array();
    tul_serv_cookie cookie;
    tul_serv_cookie_init(&cookie);
    // -2 stands for no Max-Age at all. Both 0 and -1 are values that get written, as the texts
    // below show.
    EXPECT_EQ(cookie.max_age, -2);
    tul_type_str_new(&cookie.name, "id", -1);
    tul_type_str_new(&cookie.value, "1", -1);
    tul_serv_res_set_cookie(&res, &cookie);
    tul_serv_cookie longer;
    tul_serv_cookie_init(&longer);
    tul_type_str_new(&longer.name, "idp", -1);
    tul_type_str_new(&longer.value, "2", -1);
    tul_serv_res_set_cookie(&res, &longer);
    // "id" replaces the "id" cookie, not "idp" that merely starts with it.
    tul_type_str_new(&cookie.value, "3", -1);
    tul_type_str_new(&cookie.domain, "example.org", -1);
    tul_type_str_new(&cookie.path, "/", -1);
    tul_type_str_new(&cookie.same_site, "Strict", -1);
    // Seconds since 1970, in UTC: 1700000000 is the 14 Nov 2023 22:13:20 expected below.
    cookie.expires = 1700000000;
    cookie.max_age = 0;
    cookie.secure = 1;
    cookie.http_only = 1;
    tul_serv_res_set_cookie(&res, &cookie);
    // Three calls, two headers. The replaced cookie also keeps its place, so id is still at index
    // 0.
    ASSERT_EQ(json_object_array_length(res.headers), 2u);
    // Takes header i and from its pair the second element, the cookie text.
    auto value = [&](size_t i) { return std::string(json_object_get_string(json_object_array_get_idx(json_object_array_get_idx(res.headers, i), 1))); };
    EXPECT_EQ(value(0), "id=3; Domain=example.org; Path=/; SameSite=Strict; Expires=Tue, 14 Nov 2023 22:13:20 GMT; "
                        "Max-Age=0; Secure; HttpOnly; ");
    EXPECT_EQ(value(1), "idp=2; ");
    // Once only: setting idp beside id is not taken for a repetition.
    EXPECT_EQ(log.count("[SERV] Cookie with name 'id' already present\n"), 1u);
    tul_serv_cookie minus_one;
    tul_serv_cookie_init(&minus_one);
    tul_type_str_new(&minus_one.name, "gone", -1);
    minus_one.max_age = -1;
    tul_serv_res_set_cookie(&res, &minus_one);
    // A cookie without a value is still written, with nothing after the equals sign.
    EXPECT_EQ(value(2), "gone=; Max-Age=-1; ");
    json_object_put(res.headers);
}

TEST(Headers, FirstOfANameStays) {
    tul_serv_res res{};
    tul_str name, value;
    // headers is still null here. The call must do no harm, and the list below shows that it kept
    // nothing.
    tul_serv_res_add_header(&res, *tul_type_str_new(&name, "X-A", -1), *tul_type_str_new(&value, "1", -1));
    res.headers = json_object_new_array();
    tul_serv_res_add_header(&res, *tul_type_str_new(&name, "X-A", -1), *tul_type_str_new(&value, "1", -1));
    // Differs from the first only in case, so it counts as the same name and its value 2 is
    // dropped. X-AB merely starts alike and is kept.
    tul_serv_res_add_header(&res, *tul_type_str_new(&name, "x-a", -1), *tul_type_str_new(&value, "2", -1));
    tul_serv_res_add_header(&res, *tul_type_str_new(&name, "X-AB", -1), *tul_type_str_new(&value, "3", -1));
    EXPECT_STREQ(json_object_to_json_string_ext(res.headers, JSON_C_TO_STRING_PLAIN), "[[\"X-A\",\"1\"],[\"X-AB\",\"3\"]]");
    json_object_put(res.headers);
}

TEST(ReasonPhrases, TableAndGaps) {
    // Codes without a phrase give an empty string and not null, whether they lie between known
    // ones, like 306, or outside the range, like -1 and 999.
    const std::vector<std::pair<int, std::string>> cases = {
        {100, "Continue"}, {101, "Switching Protocols"}, {203, "Non-Authorative Information"},
        {308, "Permanent Redirect"}, {413, "Payload Too Large"}, {418, "I'm a teapot"},
        {431, "Request Header Fields Too Large"}, {501, "Not Implemented"}, {511, "Network Authentication Required"},
        {306, ""}, {419, ""}, {507, ""}, {0, ""}, {-1, ""}, {999, ""}};
    for (const auto &[code, phrase] : cases)
        EXPECT_EQ(tul_serv_http_result_str(code), phrase) << code;
}

TEST(PeerAddress, LocalMeansThisMachine) {
    struct Case {
        const char *address;
        bool local;
    };
    const Case cases[] = {{"127.0.0.1", true},  {"127.255.3.4", true},    {"::1", true},
                          {"::ffff:127.0.0.9", true}, {"128.0.0.1", false}, {"10.0.0.1", false},
                          {"::ffff:10.0.0.1", false}, {"::2", false},       {"fe80::1", false}};
    for (const Case &c : cases) {
        tul_serv_req req{};
        // Only IPv6 addresses hold a colon, so it decides which kind of socket address is filled
        // in.
        if (strchr(c.address, ':') == nullptr) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&req.peer);
            v4->sin_family = AF_INET;
            inet_pton(AF_INET, c.address, &v4->sin_addr);
            req.peer_len = sizeof(sockaddr_in);
        } else {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&req.peer);
            v6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.address, &v6->sin6_addr);
            req.peer_len = sizeof(sockaddr_in6);
        }
        EXPECT_EQ(tul_serv_req_is_local(&req), c.local) << c.address;
    }
    // No peer was recorded, so the length is 0: an unknown address has to count as not local.
    tul_serv_req unknown{};
    EXPECT_FALSE(tul_serv_req_is_local(&unknown));
}

} // namespace
