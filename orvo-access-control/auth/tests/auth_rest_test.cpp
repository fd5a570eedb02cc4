// Login, first user, the guard and the first-install state through a real
// server on loopback with curl, over the real database daemons. The
// system's password program is a recording fake put first on PATH.
#include "auth.h"
#include "auth_client.h"
#include "guard.h"
#include "tokens.h"

#include "api/route_registry.h"
#include "db/schema.h"
#include "db_daemons.hpp"

#include <libmdbp/member.h>
#include <libmdbp/sql.h>
#include <libtul/crypto.h>
#include <libtul/log.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Each test sends HTTP requests to one server and checks both the answer and what the request left
// behind: user rows, log text, the marker file and the recordings of the fake password program.
// The server starts on the first call of server_port and then serves every later test in the
// process. Tokens, marker path and fake files therefore outlive a test, and the fixture's SetUp
// resets them before the next one. Tests that swap the random or member source put the default
// back themselves, straight after the request that needed it.
const std::string kFakeDir = std::string(ORVO_BINARY_DIR) + "/auth-rest-fake-" + std::to_string(getpid());

// The request most tests use to create their user; the e-mail later serves as the login name. The
// space in the password shows that it reaches the password program and the stored hash unsplit.
constexpr const char *kFirstUser =
    R"({"title":1,"firstname":"Ada","lastname":"Byron","company":"Orvo","email":"ada@example.com",)"
    R"("telno":"123","password":"s3cret pass"})";

// Stands in for the real handlers, so that an answer other than 401 shows the guard let the
// request through.
void stub(tul_serv_req *, tul_serv_res *res) { json_object_object_add(res->json, "stub", json_object_new_boolean(1)); }

// Answers with the method and topic of the request.
void ws_probe(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    res->send = 1;
    res->method = req->method;
    res->topic = req->topic; // the body: the empty object the server put there
}

// A missing file reads as "(absent)" and an empty one as "", so a test can tell that a program
// never ran from one that wrote nothing.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "(absent)";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes and before anyone runs or reads it.
    std::ofstream(path, std::ios::binary) << text;
    // Set explicitly because the stream creates the file without an execute bit, which the fake
    // program needs.
    chmod(path.c_str(), mode);
}

// The fake password program records its arguments and standard input
// beside itself and fails while a file "fail" is there.
void make_fake_password_program() {
    // The directory name carries the process id, so test processes running side by side do not mix
    // their recordings.
    mkdir(kFakeDir.c_str(), 0755);
    // Arguments are written one per line, and both recordings are made before the check for
    // "fail", so they exist even for a run that exits with 1.
    write_file(kFakeDir + "/passwd",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
               "cat > \"$d/stdin\"\n"
               "[ -e \"$d/fail\" ] && exit 1\n"
               "exit 0\n",
               0755);
    const char *path = std::getenv("PATH");
    // The old PATH stays behind the fake directory because the script itself needs dirname and cat
    // from there.
    setenv("PATH", (kFakeDir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

// The fake's directory goes when the program ends.
class FakeDirCleanup : public ::testing::Environment {
  public:
    void TearDown() override {
        // Every file the tests can leave here has to be in this list, since rmdir removes only an
        // empty directory. Unlinking a name that is not there just fails and does no harm.
        for (const char *name : {"/passwd", "/argv", "/stdin", "/fail"})
            unlink((kFakeDir + name).c_str());
        rmdir(kFakeDir.c_str());
    }
};
// GoogleTest takes ownership of the environment and deletes it, so there is no delete here.
const auto *const g_cleanup = ::testing::AddGlobalTestEnvironment(new FakeDirCleanup);

// The static initialiser runs once, whichever test comes first, because routes and server belong
// to the whole process. A failed start is remembered as port 0, which SetUp turns into a fatal
// failure for each test.
uint16_t server_port() {
    static const uint16_t port = [] {
        // Comes before the server start so that the changed PATH is in place before any request
        // can run the password program.
        make_fake_password_program();
        auth_register_routes();
        // The stubs cover paths the guard treats differently before and after the first user.
        // Routes registered with true are sent a JSON object by the tests, those with false no
        // body.
        api_add_rest_route(TUL_SERV_GET, "/apiv1/datetime/now", false, stub);
        api_add_rest_route(TUL_SERV_GET, "/apiv1/ota/config", false, stub);
        api_add_rest_route(TUL_SERV_PUT, "/apiv1/ota/config", true, stub);
        api_add_rest_route(TUL_SERV_POST, "/apiv1/module/new", true, stub);
        api_add_rest_route(TUL_SERV_DELETE, "/apiv1/module/delete", true, stub);
        api_add_rest_route(TUL_SERV_GET, "/apiv1/system/ota", false, stub);
        api_add_rest_route(TUL_SERV_POST, "/apiv1/system/ota", false, stub);
        api_add_rest_route(TUL_SERV_DELETE, "/apiv1/system/ota", false, stub);
        api_add_rest_route(TUL_SERV_POST, "/apiv1/camera/streamsearch", true, stub);
        api_add_rest_route(TUL_SERV_POST, "/apiv1/reader/scan", true, stub);
        api_add_rest_route(TUL_SERV_GET, "/apiv1/user/all", false, stub);
        api_add_ws_route(TUL_SERV_WS_READ, "/v1/probe", false, ws_probe);
        auth_register_middleware();
        // Port 0 lets the system choose a free port, so the real number has to be asked for after
        // the start.
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

// Takes the value between "acs_token=" and the first ";". For "acs_token=abc; Path=/" the prefix
// is 10 characters and the ";" is at 13, so 3 characters are taken: "abc". A header that starts
// differently, or an empty one, gives "".
std::string token_of(const AuthAnswer &a) {
    const std::string prefix = "acs_token=";
    if (a.set_cookie.rfind(prefix, 0) != 0)
        return "";
    const size_t end = a.set_cookie.find(';');
    // Without a ";" the count stays npos, which makes substr take the rest of the header.
    return a.set_cookie.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
}

// Builds the exact text the server should send, such as {"err":15,"info":"Not authorized"}. The
// info is not escaped, so it must hold no quotes or backslashes.
std::string error_body(int code, const char *info) {
    return R"({"err":)" + std::to_string(code) + R"(,"info":")" + info + R"("})";
}

// Gives each test an attached database with the schema created, no tokens and no leftovers from
// the fake program, while the server keeps running. A derived SetUp would have to call this one
// first.
class AuthRest : public orvo_test::DbDaemonsTest {
  protected:
    void SetUp() override {
        DbDaemonsTest::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so without this check the
        // code below would go on without working daemons.
        if (HasFatalFailure())
            return;
        log_path_ = daemons_.dir() + "/auth.log";
        tul_log_setup("D", log_path_.c_str());
        // The database must be attached before the schema can be created, and both must be there
        // before a request reaches a handler.
        ASSERT_TRUE(schema_attach_memdb());
        ASSERT_TRUE(schema_create());
        port_ = server_port();
        ASSERT_NE(port_, 0);
        // Tokens live in process memory, not in the database, so those of the previous test would
        // still open guarded paths and fill places in the table.
        auth_tokens_clear();
        // A recording left from an earlier test would look like a run of the password program, and
        // a leftover "fail" would break every first-user creation.
        for (const char *name : {"/argv", "/stdin", "/fail"})
            unlink((kFakeDir + name).c_str());
        marker_ = daemons_.dir() + "/first-install";
        // Also undoes the unwritable path that FirstInstallState leaves set.
        auth_set_first_install_marker(marker_);
    }

    // Uses port_, so it works only after SetUp. A null body and an empty cookie are the defaults,
    // which makes a plain call an anonymous one.
    AuthAnswer http(const char *method, const std::string &path, const char *body = nullptr,
                    const std::string &cookie = "") {
        return auth_http(port_, method, path, body, cookie);
    }
    static std::int64_t users() {
        // Starts at -1 so that a query that delivers no row cannot pass for an empty table.
        std::int64_t count = -1;
        mdbp_statement statement{};
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns one.
        EXPECT_TRUE(mdbp_sql_prepare_statement(&statement, "SELECT COUNT(*) FROM user"));
        auto on_row = [](mdbp_row *row, void *arg) {
            *static_cast<std::int64_t *>(arg) = mdbp_sql_column_int64(row, 0);
            return 1;
        };
        EXPECT_TRUE(mdbp_sql_local_run_prepared_statement(&statement, on_row, &count));
        mdbp_free_statement(&statement);
        return count;
    }
    std::string log_text() const {
        // Buffered text must reach the file before it is read, otherwise a search for a fresh
        // message could miss it.
        std::fflush(nullptr);
        tul_log_flush();
        return slurp(log_path_);
    }
    // Works once per test, since the server refuses a second first user. If the creation fails,
    // the test goes on with whatever token_of finds, "" when there is no cookie; a caller that
    // depends on the token should check its size.
    std::string create_first_user() {
        AuthAnswer a = http("POST", "/apiv1/auth/init", kFirstUser);
        EXPECT_EQ(a.status, 200) << a.body;
        return token_of(a);
    }

    uint16_t port_ = 0;
    std::string log_path_;
    std::string marker_;
};

TEST_F(AuthRest, InitCreatesTheFirstUserAndTheRootPasswordOnce) {
    AuthAnswer a = http("POST", "/apiv1/auth/init", kFirstUser);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"role":100})");
    const std::string token = token_of(a);
    // Matches kAuthTokenLength: 48 random bytes make 16 groups of three, and each group becomes
    // four Base64 characters, 64 in all.
    EXPECT_EQ(token.size(), 64u) << a.set_cookie;
    EXPECT_NE(a.set_cookie.find("Path=/"), std::string::npos) << a.set_cookie;

    // The password program got the account name only, the password on its
    // standard input.
    EXPECT_EQ(slurp(kFakeDir + "/argv"), "root\n");
    // The program gets the password twice, once as the new password and once as its confirmation,
    // each ended by a line break.
    EXPECT_EQ(slurp(kFakeDir + "/stdin"), "s3cret pass\ns3cret pass\n");

    EXPECT_EQ(users(), 1);
    mdbp_statement statement{};
    ASSERT_TRUE(mdbp_sql_prepare_statement(
        &statement, "SELECT title, firstname, lastname, company, telno, email, passwd, pin FROM user"));
    std::vector<std::string> row;
    auto on_row = [](mdbp_row *r, void *arg) {
        for (int i = 0; i < 8; ++i) {
            const char *text = mdbp_sql_column_text(r, i);
            // A null column is stored as the word "NULL", because a std::string cannot be built
            // from a null pointer.
            static_cast<std::vector<std::string> *>(arg)->push_back(text ? text : "NULL");
        }
        return 1;
    };
    ASSERT_TRUE(mdbp_sql_local_run_prepared_statement(&statement, on_row, &row));
    mdbp_free_statement(&statement);
    // Eight entries mean exactly one row, as a second would make sixteen. It is fatal because the
    // checks below index into the vector.
    ASSERT_EQ(row.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 6),
              (std::vector<std::string>{"1", "Ada", "Byron", "Orvo", "123", "ada@example.com"}));
    EXPECT_NE(row[6], "s3cret pass");
    // The stored text is checked against the password instead of a fixed hash; the line above
    // makes sure it is not the plain password.
    EXPECT_TRUE(tul_crypto_password_validate("s3cret pass", row[6].c_str()));
    EXPECT_EQ(row[7], "NULL");

    // The token opens what needs one.
    EXPECT_EQ(http("GET", "/apiv1/user/all", nullptr, "acs_token=" + token).status, 200);

    const std::string log = log_text();
    EXPECT_NE(log.find("Successfully authenticated first install user 'ada@example.com'\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;

    // Once a user exists, even valid data is refused, with or without token.
    unlink((kFakeDir + "/argv").c_str());
    // The old argv recording was removed just before, so "(absent)" after the loop proves that
    // neither refused request ran the password program.
    for (const std::string &cookie : {std::string(), "acs_token=" + token}) {
        AuthAnswer again = http("POST", "/apiv1/auth/init", kFirstUser, cookie);
        EXPECT_EQ(again.status, 401);
        EXPECT_EQ(again.body, error_body(15, "Not authorized"));
        EXPECT_TRUE(again.set_cookie.empty());
    }
    EXPECT_EQ(users(), 1);
    EXPECT_EQ(slurp(kFakeDir + "/argv"), "(absent)");
}

TEST_F(AuthRest, InitRefusalsCreateNothing) {
    struct Case {
        const char *body;
        int status;
        int err;
        const char *info;
    };
    // Code 21 stands for a value that is present but unusable, code 20 for a missing field or a
    // body that is no object. In the raw string \n stays a JSON escape and becomes a real line
    // break when parsed: "a\na" sent twice is four lines of "a", so a program reading two would
    // set the password "a".
    const Case cases[] = {
        {R"({"title":1,"firstname":"A","lastname":"B","company":"C","email":"a@b.c","telno":"1","password":""})", 400,
         21, "Bad parameter"},
        {R"({"title":1,"firstname":"A","lastname":"B","company":"C","email":"","telno":"1","password":"x"})", 400, 21,
         "Bad parameter"},
        // Would hand the password program a different password.
        {R"({"title":1,"firstname":"A","lastname":"B","company":"C","email":"a@b.c","telno":"1","password":"a\na"})",
         400, 21, "Bad parameter"},
        {R"({"firstname":"A","lastname":"B","company":"C","email":"a@b.c","telno":"1","password":"x"})", 400, 20,
         "Missing parameter"},
        {R"({"title":1,"firstname":"A","lastname":"B","company":"C","email":"a@b.c","telno":"1"})", 400, 20,
         "Missing parameter"},
        {"[]", 400, 20, "Missing parameter"},
    };
    for (const Case &c : cases) {
        AuthAnswer a = http("POST", "/apiv1/auth/init", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.body, error_body(c.err, c.info)) << c.body;
        EXPECT_TRUE(a.set_cookie.empty()) << c.body;
    }
    // Checked after all cases, so a single refused request that still stored a user or ran the
    // program fails here.
    EXPECT_EQ(users(), 0);
    EXPECT_EQ(slurp(kFakeDir + "/argv"), "(absent)");

    // A failing password program is a system error; the user stays.
    write_file(kFakeDir + "/fail", "");
    AuthAnswer a = http("POST", "/apiv1/auth/init", kFirstUser);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, error_body(50, "System error"));
    EXPECT_TRUE(a.set_cookie.empty());
    // One row after the 500 shows that the user is stored before the password program runs and is
    // not taken back when it fails.
    EXPECT_EQ(users(), 1);
    EXPECT_NE(log_text().find("Could not set up the shell password\n"), std::string::npos);
}

TEST_F(AuthRest, LoginAndTokens) {
    create_first_user();
    // The token from the first-user creation would hold one of the 16 places. Only 15 logins could
    // then get a new token, and the sixteenth might repeat one.
    auth_tokens_clear();

    struct Case {
        const char *body;
        int status;
        std::string answer;
    };
    // A wrong password and an unknown user get the same answer; only the log tells them apart.
    // Empty strings count as given and lead to 401, while an absent field leads to 400.
    const Case refusals[] = {
        {R"({"username":"ada@example.com","password":"wrong"})", 401, error_body(15, "Not authorized")},
        {R"({"username":"nobody@example.com","password":"s3cret pass"})", 401, error_body(15, "Not authorized")},
        {R"({"username":"","password":""})", 401, error_body(15, "Not authorized")},
        {R"({"username":"ada@example.com"})", 400, error_body(20, "Missing parameter")},
        {R"({"password":"s3cret pass"})", 400, error_body(20, "Missing parameter")},
    };
    for (const Case &c : refusals) {
        AuthAnswer a = http("POST", "/apiv1/auth/login", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.body, c.answer) << c.body;
        EXPECT_TRUE(a.set_cookie.empty()) << c.body;
    }
    EXPECT_NE(log_text().find("Local user 'nobody@example.com' doesn't exist\n"), std::string::npos);

    constexpr const char *kLogin = R"({"username":"ada@example.com","password":"s3cret pass"})";
    std::set<std::string> first;
    for (int i = 0; i < 16; ++i) {
        AuthAnswer a = http("POST", "/apiv1/auth/login", kLogin);
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.body, R"({"role":100})");
        first.insert(token_of(a));
    }
    // Sixteen different tokens show that each login got a new one while the table had room, and
    // that the refused logins before took no place.
    EXPECT_EQ(first.size(), 16u);
    AuthAnswer seventeenth = http("POST", "/apiv1/auth/login", kLogin);
    // The table is full now, so auth_token_issue hands out a stored token instead of adding one,
    // and it must be in the set.
    EXPECT_EQ(first.count(token_of(seventeenth)), 1u) << seventeenth.set_cookie;
    // Every token issued stays valid; a cut one does not.
    for (const std::string &token : first)
        EXPECT_EQ(http("GET", "/apiv1/user/all", nullptr, "acs_token=" + token).status, 200);
    const std::string token = *first.begin();
    // With 63 characters the value fails the length check in auth_token_is_valid before any
    // comparison, so a correct beginning is not enough.
    EXPECT_EQ(http("GET", "/apiv1/user/all", nullptr, "acs_token=" + token.substr(0, 63)).status, 401);
    EXPECT_EQ(http("GET", "/apiv1/user/all").status, 401);

    const std::string log = log_text();
    EXPECT_NE(log.find("Successfully authenticated user 'ada@example.com'\n"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);

    // No token from a failing random source: a system error.
    auth_tokens_clear();
    // The empty table makes the login ask for the bytes of a new token, and this source refuses.
    // The default is restored right after the request, before the checks, so later tests can draw
    // tokens again.
    auth_tokens_set_random_source([](size_t, void *) { return false; });
    AuthAnswer a = http("POST", "/apiv1/auth/login", kLogin);
    auth_tokens_set_random_source(nullptr);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, error_body(50, "System error"));
    EXPECT_TRUE(a.set_cookie.empty());
}

TEST_F(AuthRest, OpenPathsBeforeAndAfterTheFirstUser) {
    struct Case {
        const char *method;
        const char *path;
        const char *body;
        bool before;
        bool after;
    };
    // The two flags say whether a request without a token gets past the guard before and after the
    // first user exists. The ota/config and module changes are open only until then.
    const Case cases[] = {
        {"GET", "/apiv1/datetime/now", nullptr, true, true},
        {"GET", "/apiv1/ota/config", nullptr, true, true},
        {"GET", "/apiv1/system/first_install", nullptr, true, true},
        {"POST", "/apiv1/camera/streamsearch", "{}", true, true},
        {"PUT", "/apiv1/ota/config", "{}", true, false},
        {"POST", "/apiv1/module/new", "{}", true, false},
        {"DELETE", "/apiv1/module/delete", "{}", true, false},
        {"GET", "/apiv1/system/ota", nullptr, true, true},
        {"POST", "/apiv1/system/ota", nullptr, false, false},
        {"DELETE", "/apiv1/system/ota", nullptr, false, false},
        {"POST", "/apiv1/reader/scan", "{}", false, false},
        {"GET", "/apiv1/user/all", nullptr, false, false},
        {"GET", "/apiv1/datetime/now/", nullptr, false, false},
        // The login path in capitals gets past the guard (the router has no
        // such route); with a trailing "/" it is not an open path.
        {"POST", "/APIV1/AUTH/LOGIN", "{}", true, true},
        {"POST", "/apiv1/auth/login/", R"({"username":"ada@example.com","password":"s3cret pass"})", false, false},
    };
    auto check = [&](bool users_exist) {
        for (const Case &c : cases) {
            AuthAnswer a = http(c.method, c.path, c.body);
            const bool open = users_exist ? c.after : c.before;
            // Status 0 is no HTTP answer at all; without this check it would count as "not 401"
            // and pass for an open path.
            EXPECT_NE(a.status, 0) << c.method << " " << c.path;
            // Only 401 means the guard stopped the request. Any other status counts as open, even
            // an error from a handler that rejects "{}" or from a path without a route.
            EXPECT_EQ(a.status == 401, !open) << c.method << " " << c.path << (users_exist ? " after" : " before")
                                              << ": " << a.status << " " << a.body;
        }
    };
    // Has to run before create_first_user, as the tests have no step back to the state without
    // users.
    check(false);
    unlink(marker_.c_str());
    EXPECT_EQ(http("DELETE", "/apiv1/system/first_install").status, 200);
    create_first_user();
    auth_tokens_clear();
    check(true);
}

TEST_F(AuthRest, WebSocketUpgradesNeedAToken) {
    const std::string token = create_first_user();
    // Fatal, because the client's checks with a valid token would mean nothing without one.
    ASSERT_EQ(token.size(), 64u);
    AuthChild child = auth_run_child({"/usr/bin/python3", std::string(ORVO_SOURCE_DIR) +
                                                              "/orvo-access-control/auth/tests/auth_ws_client.py",
                                      std::to_string(port_), token},
                                     60);
    // The client reports through its exit status, and its output is shown when that is not 0.
    EXPECT_EQ(child.status, 0) << child.output;
}

TEST_F(AuthRest, FirstInstallState) {
    // Reads the state anonymously by default, which works both before and after the first user
    // exists.
    auto state = [&](const std::string &cookie = "") { return http("GET", "/apiv1/system/first_install", nullptr, cookie); };
    AuthAnswer a = state();
    EXPECT_EQ(a.status, 200);
    // The test's module is no controller.
    EXPECT_EQ(a.body, R"({"wizard":true,"claimed":false,"user_created":false})");

    // Before any user the wizard may set and clear the marker.
    EXPECT_EQ(http("POST", "/apiv1/system/first_install").status, 200);
    EXPECT_EQ(slurp(marker_), "true\n");
    EXPECT_NE(log_text().find("First install wizard complete\n"), std::string::npos);
    // "wizard" is the reverse of the marker: true while the file is absent, false once it is
    // there.
    EXPECT_EQ(state().body, R"({"wizard":false,"claimed":false,"user_created":false})");
    EXPECT_EQ(http("DELETE", "/apiv1/system/first_install").status, 200);
    EXPECT_EQ(slurp(marker_), "(absent)");
    EXPECT_EQ(http("DELETE", "/apiv1/system/first_install").status, 200) << "nothing to remove";

    const std::string token = create_first_user();
    // "wizard" stays true here because creating a user does not write the marker; the two values
    // change independently.
    EXPECT_EQ(state().body, R"({"wizard":true,"claimed":false,"user_created":true})");
    EXPECT_EQ(http("POST", "/apiv1/system/first_install").status, 401);
    EXPECT_EQ(slurp(marker_), "(absent)");
    EXPECT_EQ(http("POST", "/apiv1/system/first_install", nullptr, "acs_token=" + token).status, 200);
    EXPECT_EQ(state().body, R"({"wizard":false,"claimed":false,"user_created":true})");
    // The anonymous request is refused while the marker exists; the same request with the token
    // then removes it.
    EXPECT_EQ(http("DELETE", "/apiv1/system/first_install").status, 401);
    EXPECT_EQ(http("DELETE", "/apiv1/system/first_install", nullptr, "acs_token=" + token).status, 200);
    EXPECT_EQ(slurp(marker_), "(absent)");

    // A marker that cannot be written: no file access.
    auth_set_first_install_marker(daemons_.dir() + "/missing-dir/first-install");
    AuthAnswer failed = http("POST", "/apiv1/system/first_install", nullptr, "acs_token=" + token);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, error_body(10, "No file access"));
}

// The daemon's member list holds this module only, which is no controller:
// other lists come from a source of the test's own.
std::vector<std::string> g_members;
// Takes the place of the daemon's member query and passes each name in g_members to the handler.
// The names sit in a global because a plain function pointer can capture nothing, and arg belongs
// to the caller.
int listed_members(mdbp_member_handler handler, void *arg) {
    for (const std::string &name : g_members) {
        // All fields but the host name are zero, and snprintf cuts a name that is too long for the
        // field. The member lives only for this one call of the handler.
        mdbp_member member{};
        snprintf(member.hostname, sizeof member.hostname, "%s", name.c_str());
        handler(&member, arg);
    }
    return 1;
}

TEST_F(AuthRest, ClaimedWhenTheClusterHoldsAController) {
    struct Case {
        std::vector<std::string> members;
        bool claimed;
    };
    // A single matching name is enough, wherever it stands in the list, and both orvhw001 and
    // orvhw002 count as controllers. An empty list or ordinary host names leave the system
    // unclaimed.
    const Case cases[] = {
        {{}, false},
        {{"mod-a", "printer-1.lan"}, false},
        {{"mod-a", "0a1b2c3d.orvhw002.lan"}, true},
        {{"0a1b2c3d.orvhw001.x"}, true},
    };
    for (const Case &c : cases) {
        g_members = c.members;
        auth_set_member_status_source(listed_members);
        AuthAnswer a = http("GET", "/apiv1/system/first_install");
        // Restored before the check, so a failing case does not leave the test's list in place for
        // others.
        auth_set_member_status_source(nullptr);
        EXPECT_EQ(a.body, std::string(R"({"wizard":true,"claimed":)") + (c.claimed ? "true" : "false") +
                              R"(,"user_created":false})")
            << testing::PrintToString(c.members);
    }
    // A source that returns 0 reports a failed query, which must give an error and not
    // "claimed":false as an empty list does.
    auth_set_member_status_source([](mdbp_member_handler, void *) { return 0; });
    AuthAnswer failed = http("GET", "/apiv1/system/first_install");
    auth_set_member_status_source(nullptr);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, error_body(30, "Database error"));
}

} // namespace
