// The readiness loop with real sockets and pipes: hand-over from other
// threads, closing rules, time-outs, writes to peers that do not read, and
// the conditions that used to make a loop spin.
#include "serv_test_support.h"

#include <libtul/network.h>
#include <libtul/types.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <thread>

using namespace serv_test;

namespace {

// Counters the callbacks leave; one per test.
struct Record {
    // Counts calls, not bytes. The burst test compares both, to tell one large delivery from
    // several small ones.
    std::atomic<int> data{0};
    std::atomic<size_t> bytes{0};
    std::atomic<int> closed{0};
    std::atomic<int> accepted{0};
    std::atomic<int> close_after{0}; // close from inside on_data after this many calls
    std::atomic<bool> echo{false};
    // A plain string among atomics: on_accept writes it before it raises accepted, and the test
    // reads it only after the echoed reply has come back, which cannot happen before the accept.
    std::string peer;
};
// The callbacks take no argument of the test's own, so they find their counters through this
// pointer. It has to be set before a loop is given its first client.
Record *g_record = nullptr;

// Runs on the loop's thread. The echo is written before the close is asked for, so a test that
// sets both would still have its bytes sent first.
bool on_data(tul_network_conn *conn, uint8_t *bytes, size_t len) {
    g_record->bytes += len;
    // Keeps this call's own number for the test below. With close_after = 1 the first call gets n
    // = 1 and closes; with 0 the first half of the condition is false and the connection stays.
    int n = ++g_record->data;
    if (g_record->echo)
        tul_network_conn_write(conn, bytes, len);
    if (g_record->close_after > 0 && n >= g_record->close_after)
        tul_network_conn_close(conn);
    return true;
}

// A count and not a flag, so that a second close of the same connection shows up as 2.
void on_close(tul_network_conn *) { ++g_record->closed; }

// The first argument is the listener, the second the new connection. The listener is registered
// with this callback alone, so the data and close handlers must be hung on the new connection
// here. accepted is raised last: whoever sees it also finds peer and the handlers set.
bool on_accept(tul_network_conn *, tul_network_conn *conn) {
    // Starts empty, so a peer that is not AF_INET6 is recorded as an empty string.
    char text[INET6_ADDRSTRLEN] = "";
    if (conn->peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&conn->peer)->sin6_addr, text, sizeof text);
    g_record->peer = text;
    conn->on_data = on_data;
    conn->on_close = on_close;
    ++g_record->accepted;
    return true;
}

// F_GETFD changes nothing and fails on a closed number. The answer is about the number alone:
// another descriptor opened meanwhile under the same number would read as open.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The tests bind to port 0 and ask here which port the kernel chose. An IPv4 listener fills in
// only a sockaddr_in, but its port lies at the same offset as sin6_port, so one read serves both
// families.
uint16_t port_of(int fd) {
    sockaddr_in6 address{};
    socklen_t len = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len);
    return ntohs(address.sin6_port);
}

// Gives a blocking, connected socket that the caller closes, or -1. The kernel completes the
// connection from the listen queue, so success does not mean that on_accept has run yet.
int connect_v4(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Each test gets a loop of its own on a second thread. Callbacks therefore run beside the test
// body, which is why results are atomics and are waited for with eventually().
class Loop : public ::testing::Test {
  protected:
    void SetUp() override {
        g_record = &record_;
        loop_ = tul_network_loop_new();
        ASSERT_NE(loop_, nullptr);
        // With true the loop runs on a thread of its own and the call returns; with false the
        // caller stays inside until the loop is stopped, as the LoopLife test shows.
        ASSERT_TRUE(tul_network_loop_run(loop_, true));
    }
    void TearDown() override {
        // The loop goes first: freeing it can still call on_close, which writes through g_record.
        tul_network_loop_free(loop_);
        g_record = nullptr;
    }
    Record record_;
    tul_network_loop *loop_ = nullptr;
};

TEST_F(Loop, ConnectionQueuedFromAnotherThreadIsServedAtOnce) {
    Pair pair;
    record_.echo = true;
    // The assertion returns from the lambda only, so the thread can be joined either way. The join
    // also ends the lambda's use of pair.near before the line after it changes the field.
    std::thread adder([&] { ASSERT_TRUE(tul_network_loop_add_client(loop_, pair.near, on_data, nullptr, on_close)); });
    adder.join();
    pair.near = -1; // the loop owns it now
    ASSERT_EQ(write(pair.far, "ping", 4), 4);
    // If the hand-over did not wake a loop that is already waiting, no echo would come and this
    // read would give up after two seconds.
    EXPECT_EQ(read_exactly(pair.far, 4, 2000ms), "ping");
}

// A burst larger than the first read still reaches the callback whole:
// handlers parse what one callback gives them.
TEST_F(Loop, BurstWaitingAtOnceArrivesInOneCallback) {
    Pair pair;
    const std::string burst(100 * 1024, 'b');
    // Written before the loop knows the descriptor, so all 102400 bytes are waiting at its first
    // look. The other way round, the loop could read a first part while the rest is still being
    // written.
    ASSERT_EQ(write(pair.far, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    ASSERT_TRUE(tul_network_loop_add_client(loop_, pair.near, on_data, nullptr, on_close));
    pair.near = -1;
    // Waits for the bytes, not the call count: a burst delivered in two parts would pass here and
    // then fail below with a count of 2.
    ASSERT_TRUE(eventually([&] { return record_.bytes == burst.size(); }));
    EXPECT_EQ(record_.data, 1);
}

TEST_F(Loop, PeerThatClosesGivesOneCloseAndTheDescriptorIsClosed) {
    Pair pair;
    int fd = pair.near;
    ASSERT_TRUE(tul_network_loop_add_client(loop_, fd, on_data, nullptr, on_close));
    pair.near = -1;
    // One byte goes through first, so the close that follows hits a connection the loop is known
    // to be serving.
    ASSERT_EQ(write(pair.far, "x", 1), 1);
    ASSERT_TRUE(eventually([&] { return record_.data == 1; }));
    close(pair.far);
    pair.far = -1;
    ASSERT_TRUE(eventually([&] { return record_.closed == 1; }));
    // Polled, since closed is raised inside the callback and this thread may look before the loop
    // has closed the descriptor.
    EXPECT_TRUE(eventually([&] { return !fd_open(fd); }));
    // Gives a second, wrong close callback time to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(record_.closed, 1);
}

TEST_F(Loop, CloseInsideOnDataEndsTheConnectionAfterTheCallback) {
    Pair pair;
    record_.close_after = 1;
    ASSERT_TRUE(tul_network_loop_add_client(loop_, pair.near, on_data, nullptr, on_close));
    pair.near = -1;
    ASSERT_EQ(write(pair.far, "a", 1), 1);
    ASSERT_TRUE(eventually([&] { return record_.closed == 1; }));
    EXPECT_EQ(read_exactly(pair.far, 1, 2000ms), ""); // end of stream
    EXPECT_EQ(record_.data, 1);
}

TEST_F(Loop, RemoveCallsOnCloseAndLeavesTheDescriptorOpen) {
    Pair pair;
    std::atomic<bool> removed{false};
    // Only a lambda without captures converts to a plain function pointer, and a static can be
    // used without capturing it. It is set anew on every run because removed is a local.
    static std::atomic<bool> *flag;
    flag = &removed;
    auto remover = [](tul_network_conn *conn, uint8_t *, size_t) {
        // Called on the loop's thread from inside the data callback. The flag is raised only after
        // this returns, so the test may check the close count at once without polling.
        tul_network_loop_remove(conn->loop, conn->fd);
        *flag = true;
        return true;
    };
    ASSERT_TRUE(tul_network_loop_add_client(loop_, pair.near, remover, nullptr, on_close));
    ASSERT_EQ(write(pair.far, "r", 1), 1);
    ASSERT_TRUE(eventually([&] { return removed.load(); }));
    EXPECT_EQ(record_.closed, 1);
    EXPECT_TRUE(fd_open(pair.near));
    // Were the entry still watched, the loop would read these bytes and the drain below would come
    // back short.
    ASSERT_EQ(write(pair.far, "more", 4), 4);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(drain(pair.near), "more"); // nobody read it
}

TEST_F(Loop, PipeWriterGoneReleasesTheEntryWithoutSpinning) {
    // A pipe whose writer is gone reports hang-up without readable data.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(tul_network_loop_add_client(loop_, fds[0], on_data, nullptr, on_close));
    close(fds[1]);
    // The close must come from the hang-up alone. If the loop waited for data first, the count
    // would stay 0 and the wait would run out.
    EXPECT_TRUE(eventually([&] { return record_.closed == 1; }));
}

TEST_F(Loop, ListenerTakesIpv4ClientsOnTheIpv6AnyAddress) {
    int listener = tul_network_new_server_socket(0, true);
    ASSERT_GE(listener, 0);
    const uint16_t port = port_of(listener);
    ASSERT_TRUE(tul_network_loop_add_server(loop_, listener, nullptr, on_accept));
    record_.echo = true;
    int client = connect_v4(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(write(client, "hi", 2), 2);
    EXPECT_EQ(read_exactly(client, 2, 2000ms), "hi");
    EXPECT_EQ(record_.accepted, 1);
    EXPECT_EQ(record_.peer, "::ffff:127.0.0.1");
    close(client);
    EXPECT_TRUE(eventually([&] { return record_.closed == 1; }));
}

TEST_F(Loop, LoopbackListenerTakesIpv4LoopbackOnly) {
    int listener = tul_network_new_loopback_server_socket(0, true);
    ASSERT_GE(listener, 0);
    const uint16_t port = port_of(listener);
    ASSERT_TRUE(tul_network_loop_add_server(loop_, listener, nullptr, on_accept));
    record_.echo = true;
    int client = connect_v4(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(write(client, "hi", 2), 2);
    EXPECT_EQ(read_exactly(client, 2, 2000ms), "hi");
    close(client);
    // Bound to 127.0.0.1 alone: the same port on another address is closed.
    int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(v6, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    // A listener on the IPv6 any address would accept this connection to ::1.
    EXPECT_NE(connect(v6, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(v6);
    EXPECT_EQ(record_.accepted, 1);
}

TEST_F(Loop, IterationVisitsLiveClientsOnly) {
    Pair a, b;
    int listener = tul_network_new_server_socket(0, true);
    ASSERT_TRUE(tul_network_loop_add_server(loop_, listener, nullptr, on_accept));
    ASSERT_TRUE(tul_network_loop_add_client(loop_, a.near, on_data, nullptr, on_close));
    ASSERT_TRUE(tul_network_loop_add_client(loop_, b.near, on_data, nullptr, on_close));
    a.near = b.near = -1;
    ASSERT_EQ(write(b.far, "x", 1), 1);
    ASSERT_TRUE(eventually([&] { return record_.data == 1; }));
    close(a.far);
    a.far = -1;
    ASSERT_TRUE(eventually([&] { return record_.closed == 1; }));
    int visited = 0;
    // Of three entries, the listener, a and b, only b may be visited: a has closed and the
    // listener has another role. visited is a plain int read right after the call, so the
    // callbacks must be finished when it returns.
    tul_network_loop_iterate_clients(
        loop_,
        [](tul_network_conn *conn, void *count, void *) {
            EXPECT_EQ(conn->role, static_cast<uint32_t>(TUL_NETWORK_ROLE_CLIENT));
            ++*static_cast<int *>(count);
        },
        &visited, nullptr);
    EXPECT_EQ(visited, 1);
}

TEST_F(Loop, DeadlineClosesTheConnection) {
    int listener = tul_network_new_server_socket(0, true);
    ASSERT_TRUE(tul_network_loop_add_server(loop_, listener, nullptr, [](tul_network_conn *l, tul_network_conn *c) {
        // Comes first because it installs on_close; without it the close would happen uncounted.
        on_accept(l, c);
        // A point in time on the loop's clock, not a duration. The client sends nothing, so only
        // the deadline can end the connection.
        c->deadline_ms = tul_network_now_ms() + 200;
        return true;
    }));
    int client = connect_v4(port_of(listener));
    ASSERT_GE(client, 0);
    EXPECT_TRUE(eventually([&] { return record_.closed == 1; }, 3000ms));
    EXPECT_EQ(read_exactly(client, 1, 2000ms), "");
    close(client);
}

TEST_F(Loop, AcceptWithoutDescriptorsPausesInsteadOfSpinning) {
    LogCapture log;
    int listener = tul_network_new_server_socket(0, true);
    ASSERT_TRUE(tul_network_loop_add_server(loop_, listener, nullptr, on_accept));
    ASSERT_TRUE(eventually([&] { return log.text().empty(); }));
    // Made while descriptors can still be had; connecting it later needs no new one.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // No descriptor is left for the accepted connection: the limit sits
    // right above the highest one in use and every gap below is filled.
    int highest = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    rlimit tight = saved;
    // The limit is one above the highest number allowed: with 12 as the highest in use, 13 permits
    // 0 to 12. Only the soft limit changes, so it can be raised again afterwards.
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    // dup takes the lowest free number, so this fills the gaps one by one and ends with -1 at the
    // limit.
    for (int fd; (fd = dup(0)) >= 0;)
        fillers.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_of(listener));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(record_.accepted, 0);
    for (int fd : fillers)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Read once descriptors are back (the log file needs one).
    const size_t failures = log.count("Could not accept (24)");
    // 24 is EMFILE. At least one failure proves that accepting was tried; the waiting client keeps
    // the listener readable, so a loop without a pause would log far more than 10 in these 500 ms.
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 10u);
    // The client does not connect again: its connection stayed in the listen queue and is taken
    // after the pause.
    EXPECT_TRUE(eventually([&] { return record_.accepted == 1; }, 3000ms));
    close(client);
}

TEST(LoopLife, StopReturnsAfterTheThreadLeftAndRunOnTheCallerReturns) {
    tul_network_loop *loop = tul_network_loop_new();
    ASSERT_NE(loop, nullptr);
    std::atomic<bool> returned{false};
    std::thread runner([&] {
        EXPECT_TRUE(tul_network_loop_run(loop, false));
        returned = true;
    });
    Record record;
    record.echo = true;
    g_record = &record;
    Pair served;
    ASSERT_TRUE(tul_network_loop_add_client(loop, served.near, on_data, nullptr, on_close));
    served.near = -1;
    ASSERT_EQ(write(served.far, "up", 2), 2);
    // Proves that the runner is inside the loop. Without this wait the call below could get there
    // first, succeed, and leave the runner's own call refused.
    ASSERT_EQ(read_exactly(served.far, 2, 2000ms), "up");
    EXPECT_FALSE(tul_network_loop_run(loop, true)); // already running
    tul_network_loop_stop(loop);
    runner.join();
    EXPECT_TRUE(returned);
    Pair pair;
    // Entries left at the end get their close callback and are closed.
    ASSERT_TRUE(tul_network_loop_add_client(loop, pair.near, on_data, nullptr, on_close));
    int fd = pair.near;
    pair.near = -1;
    tul_network_loop_free(loop);
    // Counts both connections: the one served while the loop ran and the one added after the stop.
    EXPECT_EQ(record.closed, 2);
    EXPECT_FALSE(fd_open(fd));
    g_record = nullptr;
}

TEST(Write, PeerThatStopsReadingTimesOut) {
    LogCapture log;
    Pair pair;
    ASSERT_TRUE(tul_type_set_fd_nonblocking(pair.near));
    // The time-out holds for the whole process, so it is put back at the end. The checks in
    // between do not return early.
    const int64_t saved = tul_network_get_write_timeout_ms();
    tul_network_set_write_timeout_ms(200);
    // 8 MiB is more than the socket pair buffers, and nobody reads the far end. The descriptor
    // does not block, so the write itself has to wait and give up.
    std::string big(8 << 20, 'w');
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tul_network_fd_write(pair.near, big.data(), big.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(log.count("[NETWORK] Write error (110): Connection timed out\n"), 1u);
    tul_network_set_write_timeout_ms(saved);
}

TEST(Write, SlowReaderGetsEverything) {
    Pair pair;
    ASSERT_TRUE(tul_type_set_fd_nonblocking(pair.near));
    std::string big(4 << 20, '\0');
    // 251 is prime and does not line up with block sizes: byte 4096 holds 80 and not 0, so a lost,
    // repeated or swapped block changes the text.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i % 251);
    std::string got;
    // The reader needs a thread of its own, because the write cannot finish before someone empties
    // the socket. got may be looked at only after the join.
    std::thread reader([&] { got = read_exactly(pair.far, big.size(), 20000ms); });
    EXPECT_TRUE(tul_network_fd_write(pair.near, big.data(), big.size()));
    reader.join();
    EXPECT_EQ(got, big);
    EXPECT_TRUE(tul_network_fd_write(pair.near, nullptr, 0));
}

TEST(Write, ClosedPeerIsAPlainFailure) {
    LogCapture log;
    Pair pair;
    close(pair.far);
    pair.far = -1;
    // By default such a write also raises SIGPIPE, which would end the whole test program; here it
    // must come back as false, and without a log line.
    EXPECT_FALSE(tul_network_fd_write(pair.near, "x", 1));
    // Not freed here: the buffer goes over to the call, also when the write fails.
    void *owned = malloc(4);
    tul_network_conn conn{};
    conn.fd = pair.near;
    EXPECT_FALSE(tul_network_conn_write_and_free(&conn, owned, 4));
    EXPECT_EQ(log.text(), "");
}

} // namespace
