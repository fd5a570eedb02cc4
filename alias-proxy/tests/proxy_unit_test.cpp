// The proxy's own readings: the alias of a request, the lookup answer,
// when a connection may carry another request, and whole writes to a
// client whose socket takes a little at a time.
#include "net/connection.h"
#include "net/socket_io.h"
#include "upstream/fetch.h"
#include "upstream/lookup.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// A connected pair of TCP sockets on loopback, as a client of the proxy.
bool tcp_pair(int pair[2]) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &len) != 0)
        return false;
    pair[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(pair[0], reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return false;
    pair[1] = accept(listener, nullptr, nullptr);
    close(listener);
    return pair[1] >= 0;
}

TEST(SendAll, AClientThatTakesLittleAtATimeGetsEverything) {
    int pair[2];
    ASSERT_TRUE(tcp_pair(pair));
    // With a send time-out (as the proxy's client sockets have) a send to a
    // slow reader returns after part of the data.
    int small = 16384;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval timeout{0, 500000};
    setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string data(512 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    std::thread reader([&] {
        std::vector<char> chunk(64 * 1024);
        ssize_t n;
        int reads = 0;
        while ((n = read(pair[1], chunk.data(), chunk.size())) > 0) {
            received.append(chunk.data(), static_cast<std::size_t>(n));
            if (++reads % 4 == 0) // pauses shorter than the time-out
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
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
