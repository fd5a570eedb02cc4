// The whole server in this process: several threads broadcast while
// clients connect, ask, read and drop off. Every frame a client reads must
// be whole, and each broadcaster's messages must arrive in order.
#include "serv_test_support.h"

#include <libtul/network.h>
#include <libtul/serv.h>
#include <libtul/ws.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <thread>
#include <vector>

using namespace serv_test;

namespace {

// Each reader that stays must receive kBroadcasters * kMessages = 600 frames, while the churners
// open kChurners * kChurns = 45 short connections.
constexpr int kBroadcasters = 4;
constexpr int kMessages = 150;
constexpr int kReaders = 3;
constexpr int kChurners = 3;
constexpr int kChurns = 15;
const std::string kTopic = "/v1/test";

void echo(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    res->borrowed = req->payload;
    res->len = static_cast<uint32_t>(req->payload_len);
    res->send = 1;
}

void hello(tul_serv_req *, tul_serv_res *res) { json_object_object_add(res->json, "hello", json_object_new_int(1)); }

// The text follows from the two numbers alone, so a receiver can parse them, rebuild it and
// compare every byte. Thread 2 with seq 9 gives "2:9:" and then 200 + 2 * 500 = 1200 times 'c';
// the fill runs from 200 to 3200 bytes.
std::string payload_of(int thread, int seq) {
    std::string p = std::to_string(thread) + ":" + std::to_string(seq) + ":";
    p.append(200 + static_cast<size_t>(seq % 7) * 500, static_cast<char>('a' + thread));
    return p;
}

// A blocking client that owns its socket. Bytes received but not yet consumed stay in buffer_ for
// the next call.
class Client {
  public:
    explicit Client(uint16_t port, bool v6) {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // After ten seconds without data recv fails, so a lost frame becomes a test failure
        // instead of a hang.
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            rc = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        // A failed connect is only recorded; send_all then refuses, which makes upgrade() return
        // false and http() an empty string.
        ok_ = rc == 0;
    }
    ~Client() {
        if (fd_ >= 0)
            close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Makes one send call and treats a short count as failure. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE that would end the whole process,
    // server included.
    bool send_all(const std::string &bytes) {
        return ok_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool upgrade() {
        if (!send_all("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
            return false;
        while (buffer_.find("\r\n\r\n") == std::string::npos)
            if (!fill())
                return false;
        const bool switched = buffer_.rfind("HTTP/1.1 101 ", 0) == 0;
        // Only the header is cut off: broadcasts may arrive in the same read as the 101 reply, and
        // those bytes belong to frame().
        buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
        return switched;
    }
    std::optional<Frame> frame() {
        for (;;) {
            // The buffer is tried before the socket because one recv can bring several frames.
            if (auto f = take_frame(buffer_))
                return f;
            if (!fill())
                return std::nullopt;
        }
    }
    std::string http(const std::string &request) {
        if (!send_all(request))
            return "";
        // A final '}' marks the end of the reply, which suits a JSON object body. back() is
        // reached only once the header end was found, so the buffer isn't empty then.
        while (buffer_.find("\r\n\r\n") == std::string::npos || buffer_.back() != '}')
            if (!fill())
                break;
        return std::exchange(buffer_, {});
    }

  private:
    bool fill() {
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
    std::string buffer_;
};

// Checks one broadcast frame; seen holds the next sequence per broadcaster.
bool check_broadcast(const Frame &f, std::vector<int> &next, std::string &why) {
    // The size test keeps both substr calls below in range; the head is 4 + 8 = 12 bytes.
    if (!f.fin || f.opcode != 2 || f.payload.size() < 4 + kTopic.size()) {
        why = "not a whole binary frame";
        return false;
    }
    if (f.payload.substr(0, 4 + kTopic.size()) != topic_message(TUL_SERV_WS_UPDATE, 0xff, kTopic)) {
        why = "bad topic head";
        return false;
    }
    const std::string body = f.payload.substr(4 + kTopic.size());
    const int thread = std::atoi(body.c_str());
    const size_t colon = body.find(':');
    const int seq = std::atoi(body.c_str() + colon + 1);
    // The range test must precede next[thread]. Comparing with the rebuilt payload catches mixed
    // or cut bodies, and the sequence test catches gaps, repeats and swaps: with next[2] at 9,
    // only "2:9:" passes.
    if (thread < 0 || thread >= kBroadcasters || body != payload_of(thread, seq) || seq != next[thread]) {
        why = "torn or out of order: " + body.substr(0, 20);
        return false;
    }
    ++next[thread];
    return true;
}

TEST(BroadcastUnderChurn, EveryFrameWholeAndInOrder) {
    tul_log_setup("E", "stdout");
    tul_serv_add_rest_route(TUL_SERV_GET, "/hello", false, hello);
    tul_serv_add_ws_route(TUL_SERV_WS_READ, "/v1/echo", false, echo);
    ASSERT_TRUE(tul_serv_start(0, true));
    const uint16_t port = tul_serv_port();
    ASSERT_NE(port, 0);

    // Readers that stay: each proves it is served before broadcasts start.
    std::vector<std::unique_ptr<Client>> readers;
    // No broadcaster runs yet, so the first frame must be the echo itself. These ASSERTs also come
    // before any thread exists: leaving the test with a joinable std::thread would terminate the
    // process.
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<Client>(port, i % 2 == 1));
        ASSERT_TRUE(readers.back()->upgrade());
        ASSERT_TRUE(readers.back()->send_all(client_frame(2, topic_message(TUL_SERV_WS_READ, 0, "/v1/echo", "ready"))));
        auto f = readers.back()->frame();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->payload, topic_message(TUL_SERV_WS_READ, 0, "/v1/echo", "ready"));
    }

    std::atomic<int> failures{0};
    // One slot per reader, sized up front, so the threads need no lock; the slots are read after
    // the joins.
    std::vector<std::string> reader_errors(kReaders);
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&, r] {
            std::vector<int> next(kBroadcasters, 0);
            // 600 frames accepted in sequence can only be all 150 of each broadcaster.
            for (int got = 0; got < kBroadcasters * kMessages; ++got) {
                auto f = readers[r]->frame();
                if (!f || !check_broadcast(*f, next, reader_errors[r])) {
                    if (!f)
                        reader_errors[r] = "no frame";
                    ++failures;
                    return;
                }
            }
        });
    // Clients that come and go while the broadcasts run: some ask and read
    // until their reply, some leave without reading, some only speak HTTP.
    for (int c = 0; c < kChurners; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < kChurns; ++i) {
                Client client(port, (c + i) % 2 == 0);
                // i % 3 picks the behaviour: 0 asks and reads, 1 asks and leaves, 2 speaks HTTP,
                // five rounds of each per churner.
                if (i % 3 == 2) {
                    if (client.http("GET /hello HTTP/1.1\r\n\r\n").find("{\"hello\":1}") == std::string::npos)
                        ++failures;
                    continue;
                }
                if (!client.upgrade()) {
                    ++failures;
                    continue;
                }
                const std::string mine = "churn " + std::to_string(c) + " " + std::to_string(i);
                if (!client.send_all(client_frame(2, topic_message(TUL_SERV_WS_READ, 0, "/v1/echo", mine))))
                    ++failures;
                // continue destroys the client, closing the socket without reading the reply or
                // any broadcasts.
                if (i % 3 == 1)
                    continue;
                // Broadcasts can arrive ahead of the reply. Only their head is checked, because
                // this client joined midway and has no expected sequence numbers.
                for (;;) {
                    auto f = client.frame();
                    if (!f || !f->fin || f->opcode != 2) {
                        ++failures;
                        break;
                    }
                    if (f->payload == topic_message(TUL_SERV_WS_READ, 0, "/v1/echo", mine))
                        break;
                    if (f->payload.rfind(topic_message(TUL_SERV_WS_UPDATE, 0xff, kTopic), 0) != 0) {
                        ++failures;
                        break;
                    }
                }
            }
        });
    for (int b = 0; b < kBroadcasters; ++b)
        threads.emplace_back([b] {
            // One thread sends its messages in turn, which sets the order the readers check;
            // nothing orders the broadcasters among themselves.
            for (int seq = 0; seq < kMessages; ++seq) {
                const std::string p = payload_of(b, seq);
                // Alternates between the two broadcast calls. p dies with this iteration, while
                // the malloc'ed copy is handed to the callee and isn't freed here.
                if (seq % 2 == 0) {
                    tul_serv_ws_broadcast_data(TUL_SERV_WS_UPDATE, 0xff, kTopic.data(), kTopic.size(), p.data(), p.size());
                } else {
                    void *owned = malloc(p.size());
                    memcpy(owned, p.data(), p.size());
                    tul_serv_ws_broadcast_and_free_data(TUL_SERV_WS_UPDATE, 0xff, kTopic.data(), kTopic.size(), owned,
                                                        p.size());
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    for (int r = 0; r < kReaders; ++r)
        EXPECT_EQ(reader_errors[r], "") << r;
}

} // namespace
