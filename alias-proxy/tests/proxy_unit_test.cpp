// The proxy's own readings: the alias of a request, the lookup answer,
// when a connection may carry another request, and whole writes to a
// client whose socket takes a little at a time.
#include "net/connection.h"
#include "net/socket_io.h"
#include "upstream/fetch.h"
#include "upstream/lookup.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace aliasproxy;

namespace {

TEST(RequestHead, AliasIsThePathWithoutItsSlash) {
    const struct { std::string request; HeadState state; std::string alias; bool keep_alive; } cases[] = {
        {"GET /cam1 HTTP/1.1\r\nHost: x\r\n\r\n", HeadState::complete, "cam1", true},
        {"GET /cam1?x=1#f HTTP/1.1\r\nHost: x\r\n\r\n", HeadState::complete, "cam1", true},
        {"GET /cam1 HTTP/1.0\r\n\r\n", HeadState::complete, "cam1", false},
        {"GET /cam1 HTTP/1.1\r\nConnection: close\r\n\r\n", HeadState::complete, "cam1", false},
        {"GET /a%20b HTTP/1.1\r\n\r\n", HeadState::complete, "a%20b", true},
        {"GET / HTTP/1.1\r\n\r\n", HeadState::complete, "", true},
        {"GET /cam1 HTTP/1.1\r\nHost: x\r\n", HeadState::incomplete, "", false},
        {"GET /cam1 HTTP/1.1\r\nHost", HeadState::incomplete, "", false},
        {"BLAH\r\n\r\n", HeadState::invalid, "", false},
        {"GET cam1 HTTP/1.1\r\n\r\n", HeadState::invalid, "", false},
        {"CONNECT host:80 HTTP/1.1\r\n\r\n", HeadState::invalid, "", false},
    };
    for (const auto &c : cases) {
        RequestHead head;
        EXPECT_EQ(parse_request_head(c.request.data(), c.request.size(), head), c.state) << c.request;
        if (c.state == HeadState::complete) {
            EXPECT_EQ(head.alias, c.alias) << c.request;
            EXPECT_EQ(head.keep_alive, c.keep_alive) << c.request;
            EXPECT_EQ(head.consumed, c.request.size()) << c.request;
        }
    }
    // Two requests back to back: the first one's bytes only.
    const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    RequestHead head;
    ASSERT_EQ(parse_request_head(two.data(), two.size(), head), HeadState::complete);
    EXPECT_EQ(head.alias, "a");
    EXPECT_EQ(head.consumed, two.size() / 2);
}

TEST(LookupAnswer, OnlyWholeAnswersWithHttpUrlsAndKnownLogins) {
    const char *base = R"("alias":"gate","username":"u","password":"p")";
    const struct { std::string body; long status; bool ok; int auth; } cases[] = {
        {std::string("{") + base + R"(,"url":"http://cam/x","auth":1})", 200, true, kAuthBasic},
        {std::string("{") + base + R"(,"url":"HTTPS://cam/x","auth":3})", 200, true, kAuthAny},
        {std::string("{") + base + R"(,"url":"http://cam/x","auth":-2})", 200, true, kAuthNone},
        {std::string("{") + base + R"(,"url":"http://cam/x","auth":4})", 200, false, 0},
        {std::string("{") + base + R"(,"url":"file:///etc/passwd","auth":0})", 200, false, 0},
        {std::string("{") + base + R"(,"url":"rtsp://cam/x","auth":0})", 200, false, 0},
        {std::string("{") + base + R"(,"url":"gopher://cam/x","auth":0})", 200, false, 0},
        {std::string("{") + base + R"(,"url":"http://cam/x","auth":0})", 404, false, 0},
        {std::string("{") + base + R"(,"auth":0})", 200, false, 0},
        {R"({"alias":"gate","url":"http://cam/x","auth":"1","username":"u","password":"p"})", 200, false, 0},
        {"not json", 200, false, 0},
    };
    for (const auto &c : cases) {
        Upstream upstream;
        EXPECT_EQ(lookup_parse_answer(c.body, c.status, upstream), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(upstream.auth, c.auth) << c.body;
        }
    }
    EXPECT_EQ(redacted_url("http://admin:secret@cam:81/video?x=@"), "http://***@cam:81/video?x=@");
    EXPECT_EQ(redacted_url("http://cam/video?u=a@b"), "http://cam/video?u=a@b");
}

TEST(AnswerHead, ConnectionKeptOnlyForFramedHttp11Answers) {
    const struct { const char *head; bool kept; } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n", true},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(head_keeps_connection(c.head), c.kept) << c.head;
}

TEST(SendAll, AClientThatTakesLittleAtATimeGetsEverything) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string data(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    std::thread reader([&] {
        char chunk[1000];
        ssize_t n;
        while ((n = read(pair[1], chunk, sizeof chunk)) > 0)
            received.append(chunk, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(send_all(pair[0], data.data(), data.size()));
    close(pair[0]);
    reader.join();
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
    close(pair[1]);
    // A client that is gone: no signal, a refusal.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    EXPECT_FALSE(send_all(pair[0], data.data(), 10));
    close(pair[0]);
}

} // namespace
