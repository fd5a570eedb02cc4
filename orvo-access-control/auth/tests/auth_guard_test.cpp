// The guard's decision and the token table, on requests built here: the
// peer address of a request can be any address, which loopback tests
// cannot show.
#include "guard.h"
#include "tokens.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Builds requests in memory and puts them to the guard and the token table, without asking a
// database for users. Request collects the method, path, cookies, headers and peer address, and
// allows() sets the user flag before it asks for the decision. The device check, the token table
// and the random source are shared by the whole process, so a test that changes one puts it back
// or clears it before it ends.
bool g_users = false;
// The guard takes a plain function pointer, which can carry no state, so the answer comes from a
// global.
bool users_exist() { return g_users; }

// Owns the texts that the library's request merely points to, so it must outlive the use of what
// get() returns. Use it in place: the path view of a copy would still point into the first object.
// The setters return the object so that calls can be chained.
class Request {
  public:
    Request(uint32_t method, std::string path) : path_(std::move(path)) {
        req_.method = method;
        // Taken from the member, because the parameter has been moved from by now.
        req_.raw_path = tul_str{path_.data(), static_cast<int32_t>(path_.size())};
        // Loopback unless a test says otherwise, so a local_only path passes by default.
        peer("127.0.0.1");
    }
    Request &cookie(std::string name, std::string value) {
        cookies_.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Request &header(std::string name, std::string value) {
        headers_.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Request &peer(const char *address) {
        // Clears the whole storage, so that nothing of the constructor's IPv4 address is left when
        // an IPv6 one replaces it.
        std::memset(&req_.peer, 0, sizeof req_.peer);
        if (std::strchr(address, ':') != nullptr) {
            auto *six = reinterpret_cast<sockaddr_in6 *>(&req_.peer);
            six->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &six->sin6_addr);
            req_.peer_len = sizeof *six;
        } else {
            auto *four = reinterpret_cast<sockaddr_in *>(&req_.peer);
            four->sin_family = AF_INET;
            inet_pton(AF_INET, address, &four->sin_addr);
            req_.peer_len = sizeof *four;
        }
        return *this;
    }
    // Builds the pair arrays anew at each call, so a cookie or header added after an earlier call
    // is seen by the next one. That call also overwrites what the earlier result pointed to.
    const tul_serv_req &get() {
        req_.cookies = pairs(cookies_, cookie_pairs_);
        req_.headers = pairs(headers_, header_pairs_);
        return req_;
    }

  private:
    using Texts = std::vector<std::pair<std::string, std::string>>;
    // The pairs point into the strings of texts. Adding another text can move those strings, so
    // the pairs are made here and not when a cookie or header is added.
    static tul_kv_pair_array pairs(const Texts &texts, std::vector<tul_kv_pair> &out) {
        out.clear();
        for (const auto &[k, v] : texts)
            out.push_back({tul_str{k.data(), static_cast<int32_t>(k.size())},
                           tul_str{v.data(), static_cast<int32_t>(v.size())}});
        return tul_kv_pair_array{out.data(), static_cast<uint32_t>(out.size())};
    }
    std::string path_;
    Texts cookies_, headers_;
    std::vector<tul_kv_pair> cookie_pairs_, header_pairs_;
    tul_serv_req req_{};
};

// Sets the flag at each call, so no case depends on what an earlier one left.
bool allows(Request &r, bool users) {
    g_users = users;
    return auth_guard_allows(r.get(), users_exist);
}

constexpr uint32_t GET = TUL_SERV_GET, PUT = TUL_SERV_PUT, POST = TUL_SERV_POST, DEL = TUL_SERV_DELETE;

// Asks about each path twice, without and with users. The rows whose two results differ are those
// under the until_first_user rule. Stream search passes both times because the request comes from
// loopback by default.
TEST(AuthGuard, OpenPathsByMethodBeforeAndAfterTheFirstUser) {
    struct Case {
        uint32_t method;
        const char *path;
        bool before; // no user yet
        bool after;
    };
    // The path must match in full length: "/apiv1/auth/login" has 17 characters, so the same path
    // with a slash at its end, 18, matches no entry and is closed.
    const Case cases[] = {
        {POST, "/apiv1/auth/login", true, true},
        {POST, "/apiv1/auth/init", true, true},
        {GET, "/apiv1/datetime/now", true, true},
        {GET, "/apiv1/system/first_install", true, true},
        {GET, "/apiv1/ota/config", true, true},
        {POST, "/apiv1/camera/streamsearch", true, true},
        {POST, "/apiv1/module/new", true, false},
        {DEL, "/apiv1/module/delete", true, false},
        {GET, "/apiv1/system/ota", true, true},
        {POST, "/apiv1/system/first_install", true, false},
        {DEL, "/apiv1/system/first_install", true, false},
        {PUT, "/apiv1/ota/config", true, false},
        // Methods the open purpose does not need.
        {GET, "/apiv1/auth/login", false, false},
        {PUT, "/apiv1/datetime/now", false, false},
        // Loading and discarding an update package, even on a new module.
        {POST, "/apiv1/system/ota", false, false},
        {DEL, "/apiv1/system/ota", false, false},
        {PUT, "/apiv1/system/ota", false, false},
        {POST, "/apiv1/system/ota_install", false, false},
        // Without a device check the reader routes need a token.
        {POST, "/apiv1/reader/scan", false, false},
        {POST, "/apiv1/reader/axis/scan", false, false},
        {GET, "/apiv1/user/all", false, false},
        {POST, "/apiv1/datetime/datetime", false, false},
        // The path as received, whole, case aside.
        {POST, "/APIV1/Auth/Login", true, true},
        {POST, "/apiv1/auth/login/", false, false},
        {POST, "/apiv1/auth/login?x=1", false, false},
        {POST, "/apiv1/auth/logi", false, false},
        {POST, "/apiv1/auth/login/x", false, false},
        {POST, "//apiv1/auth/login", false, false},
        {POST, "", false, false},
    };
    for (const Case &c : cases) {
        Request r(c.method, c.path);
        EXPECT_EQ(allows(r, false), c.before) << c.method << " " << c.path << " before";
        EXPECT_EQ(allows(r, true), c.after) << c.method << " " << c.path << " after";
    }
}

TEST(AuthGuard, ReaderRoutesPassWithoutATokenOnlyWhenTheDeviceCheckSaysSo) {
    // Static, so that the lambda can read it without a capture; a lambda with a capture would not
    // convert to the function pointer.
    static bool device = false;
    auth_set_device_check([](const tul_serv_req &) { return device; });
    for (const char *path : {"/apiv1/reader/scan", "/apiv1/reader/axis/scan"}) {
        for (bool verdict : {false, true}) {
            device = verdict;
            Request r(POST, path);
            EXPECT_EQ(allows(r, true), verdict) << path;
            // The reader paths are listed for POST alone, so a GET is closed even while the check
            // would say yes.
            Request get(GET, path);
            EXPECT_FALSE(allows(get, true)) << path << " GET";
        }
    }
    // Other paths never ask it.
    device = true;
    // This path is not in the open table. The check would say yes now, so a pass would show that
    // it had been asked for the wrong path.
    Request other(POST, "/apiv1/user/create");
    EXPECT_FALSE(allows(other, true));
    // With no check set, from_device paths are refused without a token.
    auth_set_device_check(nullptr);
    Request r(POST, "/apiv1/reader/scan");
    EXPECT_FALSE(allows(r, true));
}

// Before the body is read: everything the guard refuses whatever the body
// is refused at once; only the reader routes, whose device check reads the
// body, wait for it.
TEST(AuthGuard, TheHeadAloneRefusesWhatNoBodyCouldOpen) {
    // A check that says no: the reader rows still expect true, which shows that the decision on
    // the head does not ask it.
    auth_set_device_check([](const tul_serv_req &) { return false; });
    struct Case {
        uint32_t method;
        const char *path;
        const char *peer;
        bool head; // users exist
    };
    const Case cases[] = {
        {POST, "/apiv1/auth/login", "192.0.2.7", true},   {GET, "/apiv1/user/all", "127.0.0.1", false},
        {POST, "/apiv1/user/create", "192.0.2.7", false},  {POST, "/apiv1/module/new", "127.0.0.1", false},
        {POST, "/apiv1/camera/streamsearch", "::1", true}, {POST, "/apiv1/camera/streamsearch", "192.0.2.7", false},
        {POST, "/apiv1/reader/scan", "192.0.2.7", true},   {POST, "/apiv1/reader/axis/scan", "192.0.2.7", true},
        {GET, "/apiv1/reader/scan", "192.0.2.7", false},
    };
    // With users present, the set-up path module/new is already refused on its head.
    g_users = true;
    for (const Case &c : cases) {
        Request r(c.method, c.path);
        r.peer(c.peer);
        EXPECT_EQ(auth_guard_may_pass(r.get(), users_exist), c.head) << c.path << " " << c.peer;
    }
    // An upgrade does not wait for the body, even on a reader path: it gets the full decision at
    // once and is refused for want of a token.
    Request upgrade(POST, "/apiv1/reader/scan");
    upgrade.header("Upgrade", "websocket");
    EXPECT_FALSE(auth_guard_may_pass(upgrade.get(), users_exist));
    auth_set_device_check(nullptr);
}

TEST(AuthGuard, StreamSearchIsOpenToThisMachineOnly) {
    struct Case {
        const char *peer;
        bool open;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.3.2.1", true},  {"::1", true},           {"::ffff:127.0.0.1", true},
        {"192.0.2.7", false}, {"10.0.0.1", false}, {"2001:db8::1", false}, {"::ffff:192.0.2.7", false},
    };
    for (const Case &c : cases) {
        Request r(POST, "/apiv1/camera/streamsearch");
        r.peer(c.peer);
        EXPECT_EQ(allows(r, true), c.open) << c.peer;
        // The rule goes by the address alone, so the user flag must not change the result.
        EXPECT_EQ(allows(r, false), c.open) << c.peer << " (no user yet)";
    }
    // Any other open path does not care where the caller is.
    Request login(POST, "/apiv1/auth/login");
    login.peer("192.0.2.7");
    EXPECT_TRUE(allows(login, true));
}

TEST(AuthGuard, TokensAndUpgrades) {
    auth_tokens_clear();
    std::string token;
    ASSERT_TRUE(auth_token_issue(token));

    Request with_token(GET, "/apiv1/user/all");
    // The unrelated cookie comes first, so the token has to be found by name and not by position.
    with_token.cookie("other", "x").cookie("acs_token", token);
    EXPECT_TRUE(allows(with_token, true));

    // The token cut to 63 characters, the token with one character added, 64 characters of other
    // text, and an empty value.
    const std::string wrong[] = {token.substr(0, 63), token + "A", std::string(64, 'A'), ""};
    for (const std::string &value : wrong) {
        Request r(GET, "/apiv1/user/all");
        r.cookie("acs_token", value);
        EXPECT_FALSE(allows(r, true)) << value;
    }
    Request bad_device(GET, "/apiv1/user/all");
    bad_device.cookie("device_token", "not.a.token");
    EXPECT_FALSE(allows(bad_device, true));

    // An upgrade needs a token on every path, open or not, users or not.
    for (const char *path : {"/ws", "/apiv1/auth/login", "/apiv1/system/first_install", "/apiv1/module/new",
                             "/apiv1/camera/streamsearch"}) {
        Request r(GET, path);
        // The guard looks at the upgrade before the path rules, so paths that are otherwise open
        // are refused here as well.
        r.header("Connection", "Upgrade").header("Upgrade", "websocket");
        EXPECT_FALSE(allows(r, false)) << path;
        EXPECT_FALSE(allows(r, true)) << path;
        // Added to the same request, so the token is all that differs between the refusals above
        // and the pass below.
        r.cookie("acs_token", token);
        EXPECT_TRUE(allows(r, true)) << path;
    }
    // The request keeps its cookie, so the refusal that follows can come only from the emptied
    // table.
    auth_tokens_clear();
    EXPECT_FALSE(allows(with_token, true)) << "the table was cleared";
}

// Fills the table with distinct tokens, then shows that further issues hand out stored tokens
// again instead of making new ones.
TEST(AuthTokens, SixteenDistinctTokensThenOnlyThose) {
    // The table must start empty: with tokens left in it, the loop would reach the limit early and
    // get repeats, and the set would come out too small.
    auth_tokens_clear();
    std::set<std::string> issued;
    for (size_t i = 0; i < kAuthTokenCount; ++i) {
        std::string token;
        ASSERT_TRUE(auth_token_issue(token));
        EXPECT_EQ(token.size(), kAuthTokenLength);
        // Finding no character outside the list, npos, means that the whole token is made of these
        // 64 characters.
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                  std::string::npos)
            << token;
        issued.insert(token);
    }
    EXPECT_EQ(issued.size(), kAuthTokenCount);
    std::set<std::string> again;
    // Two picks could match by chance; that 200 random ones all fall on the same token is
    // practically impossible.
    for (int i = 0; i < 200; ++i) {
        std::string token;
        ASSERT_TRUE(auth_token_issue(token));
        EXPECT_EQ(issued.count(token), 1u) << token;
        again.insert(token);
    }
    // The reuse spreads over the table rather than always picking one.
    EXPECT_GT(again.size(), 1u);
    // Handing a token out again must not make any of the others invalid.
    for (const std::string &token : issued)
        EXPECT_TRUE(auth_token_is_valid(token));
    auth_tokens_clear();
}

TEST(AuthTokens, NoTokenWithoutSecureRandomBytes) {
    auth_tokens_clear();
    // Reports failure and fills nothing, as a source without random bytes would.
    auth_tokens_set_random_source([](size_t, void *) { return false; });
    // A marker text: finding it intact afterwards shows that a failed issue does not write to its
    // output.
    std::string token = "unchanged";
    EXPECT_FALSE(auth_token_issue(token));
    EXPECT_EQ(token, "unchanged");
    // Null brings back a working source, which the loop below needs to fill the table.
    auth_tokens_set_random_source(nullptr);

    // With a full table the pick of a stored token needs random bytes too.
    for (size_t i = 0; i < kAuthTokenCount; ++i)
        ASSERT_TRUE(auth_token_issue(token));
    // Swapped in only once the table is full, so this failure comes from picking a stored token
    // and not from making a new one.
    auth_tokens_set_random_source([](size_t, void *) { return false; });
    token = "unchanged";
    EXPECT_FALSE(auth_token_issue(token));
    EXPECT_EQ(token, "unchanged");
    // Put back before the test ends, or tests that run later could not issue tokens.
    auth_tokens_set_random_source(nullptr);
    auth_tokens_clear();
}

} // namespace
