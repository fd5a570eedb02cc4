// The client against a scripted peer on a loopback socket. The peer writes
// and reads frames byte by byte as the protocol lays them out, sharing no
// code with the library's codec.
#include "client.hpp"
#include "local_db.hpp"
#include "responder.hpp"

#include <libmdbp/mdbp.h>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using mdbp_test::Bytes;
using mdbp_test::frame;
using mdbp_test::json_equal;

// The scripted peer, failing the test when it cannot listen or send.
class Peer : public mdbp_test::Responder {
  public:
    // Port 0 asks the system for a free port. The parameter hides the base's method of the same
    // name, so only this->port() gives the port really bound, which must not be 0.
    explicit Peer(std::uint16_t port = 0) : Responder(port) { EXPECT_NE(this->port(), 0); }

    // Hides the base's method and turns its false into a test failure. ASSERT_TRUE leaves only
    // this helper, so the test that called it runs on after the failure is recorded.
    void listen_on(std::uint16_t port) { ASSERT_TRUE(Responder::listen_on(port)); }
    void send(const Bytes &bytes) { ASSERT_TRUE(Responder::send(bytes)); }
    // Builds the frame and passes it to the overload above, so a failed send is reported in one
    // place.
    void send(std::uint8_t type, const std::string &payload) { send(frame(type, payload)); }
};

// What the handlers saw, one line per event.
struct Seen {
    // Guards lines. The handlers add from a thread other than the test's, and wait_for_count takes
    // the same mutex, so the lines it counted are complete when the test reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        changed.notify_all();
    }
    // The predicate is tested before the first wait as well as after each wakeup, so events that
    // came before the call count and a spurious wakeup does no harm. More than n lines also
    // satisfy it; false means 3 seconds passed with fewer.
    bool wait_for_count(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 3s, [&] { return lines.size() >= n; });
    }
};

// Each test gets its own directory and its own peer. peer_ already listens when SetUp runs, as it
// is built together with the fixture, so its port is known before the client connects.
class Client : public ::testing::Test {
  protected:
    void SetUp() override {
        // Built here and not in the constructor, so that a failure can stop the setup through
        // ASSERT_TRUE.
        ASSERT_TRUE(tmp_.emplace("mdbp-client").ok());
        dir_ = tmp_->path();
        // Both files must exist before the connect call, which opens the local databases too. One
        // directory serves for both kinds of file here.
        for (const char *name : {"distri-db-sql.db", "distri-db-log.db"}) {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open((dir_ / name).c_str(), &db), SQLITE_OK);
            // sqlite3_open alone writes nothing to a new file. Creating a table makes SQLite put a
            // header and a schema on disk, so the client finds a real database.
            sqlite3_exec(db, "CREATE TABLE x(a)", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
        // This can succeed before the peer accepts: the kernel completes the handshake for a
        // listening socket. The accept follows in connected().
        ASSERT_EQ(mdbp_client_connect(dir_.c_str(), dir_.c_str(), "127.0.0.1", peer_.port()), 1) << mdbp_status_msg();
        ASSERT_TRUE(connected());
    }
    // The peer took the connection and the client has it too.
    bool connected() {
        // Accepting comes first, so after a reconnect the answer is about the new connection and
        // not about a flag left from the old one.
        if (!peer_.accept())
            return false;
        // The client may note its connection a little later than the peer's accept returns, hence
        // the polling in steps of 1 ms for up to 5 seconds.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!mdbp::client_connected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // Asked once more, so that a connection made right at the deadline still counts.
        return mdbp::client_connected();
    }
    void TearDown() override {
        // The handlers are removed first because their arguments point at locals of the test body,
        // such as Seen or Reentrant, which no longer exist here.
        mdbp_client_set_sql_event_handler(nullptr, nullptr);
        mdbp_client_set_log_insert_event_handler(nullptr, nullptr);
        mdbp_client_set_meta_event_handler(nullptr, nullptr);
        // The timeout belongs to the library and not to the fixture, so a short value set by one
        // test would otherwise carry over to the next.
        mdbp::client_set_response_timeout(0ms);
        // The order matters: the client stops before the databases it works with are closed, and
        // these are closed before their directory goes away.
        EXPECT_TRUE(mdbp::client_stop());
        mdbp::close_local_databases();
        tmp_.reset();
    }

    // The status record is kept per thread, so the thread that made the call has to copy it before
    // it ends. The message is held as a string for the same reason.
    struct Answer {
        int ok;
        std::int32_t status;
        std::string msg;
        std::int64_t rowid;
    };

    // Runs one remote statement on another thread.
    static std::future<Answer> run_async(const char *sql, bool local = false) {
        // launch::async forces a thread of its own. The call blocks until the peer answers, and
        // the test thread plays the peer; a deferred call would not start until get(), while the
        // test already waits in read().
        return std::async(std::launch::async, [sql, local] {
            mdbp_statement st{};
            mdbp_sql_prepare_statement(&st, sql);
            // Binds 5 to the one placeholder, so a statement passed in needs exactly one question
            // mark. On the wire this becomes {"pos":1,"type":3,"data":5}, which the tests compare
            // with.
            mdbp_sql_bind_int(&st, 1, 5);
            // Both variants wait for a response, but they differ on the wire: the remote one is
            // sent as type 0x10 and the local one as 0x12.
            int ok = local ? mdbp_sql_run_statement_local(&st) : mdbp_sql_run_statement(&st);
            mdbp_free_statement(&st);
            return Answer{ok, mdbp_status(), mdbp_status_msg(), mdbp_status_last_rowid()};
        });
    }

    // Optional, so that SetUp can create the directory and TearDown can remove it at a chosen
    // moment, after the databases are closed.
    std::optional<test_support::TempDir> tmp_;
    fs::path dir_;
    Peer peer_;
};

// The pattern used through these tests: start the call on another thread, read its request as the
// peer, send the response, then collect the result from the future.
TEST_F(Client, StatementGoesOutAsATransactionAndTheResponseSetsTheStatus) {
    auto answer = run_async("INSERT INTO x VALUES (?)");
    auto request = peer_.read();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 0x10);
    // A single statement still travels as a transaction, an array with one element. The comparison
    // is made on JSON values, so spacing and key order are free.
    EXPECT_TRUE(json_equal(request->payload, R"J([{"stmt":"INSERT INTO x VALUES (?)","values":[{"pos":1,"type":3,"data":5}]}])J"))
        << request->payload;
    // 01 11 20 00 00 00 and 32 bytes of JSON.
    const std::string body = R"J({"status":0,"msg":"","rowid":77})J";
    // The length byte 0x20 below is written by hand. Whoever edits the body must change that byte
    // too, and this check tells them so.
    ASSERT_EQ(body.size(), 32u);
    // The length is little-endian: 0x20 comes first, and 0x00000020 is 32. The frame is laid out
    // here without the frame() helper, so one case does not depend on it.
    Bytes raw{0x01, 0x11, 0x20, 0x00, 0x00, 0x00};
    raw.insert(raw.end(), body.begin(), body.end());
    peer_.send(raw);
    Answer a = answer.get();
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.rowid, 77);

    // The success rule: 0, 100 and 101; anything else is the failure it reports.
    struct Case {
        // The rowid in these bodies is not compared. For status 19 the caller must get ok 0,
        // status 19 and the server's text unchanged.
        const char *body;
        int ok;
        std::int32_t status;
        const char *msg;
    } cases[] = {
        {R"J({"status":101,"msg":"","rowid":3})J", 1, 101, ""},
        {R"J({"status":100,"msg":"","rowid":3})J", 1, 100, ""},
        {R"J({"status":19,"msg":"UNIQUE constraint failed: x.a","rowid":3})J", 0, 19, "UNIQUE constraint failed: x.a"},
        {R"J({"status":1,"msg":"Malformed request packet","rowid":0})J", 0, 1, "Malformed request packet"},
    };
    for (const Case &c : cases) {
        auto pending = run_async("INSERT INTO x VALUES (?)");
        // Taking the request off the socket keeps the peer in step: the answer goes out only once
        // the call is waiting, and the next round reads its own request.
        ASSERT_TRUE(peer_.read());
        peer_.send(0x11, c.body);
        Answer got = pending.get();
        EXPECT_EQ(got.ok, c.ok) << c.body;
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.msg, c.msg);
    }

    // A local statement has its own request and response type.
    auto local = run_async("UPDATE x SET a = ?", true);
    request = peer_.read();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 0x12);
    // The local statement is a bare object, not an array as for type 0x10.
    EXPECT_TRUE(json_equal(request->payload, R"J({"stmt":"UPDATE x SET a = ?","values":[{"pos":1,"type":3,"data":5}]})J"));
    peer_.send(0x13, R"J({"status":0,"msg":"","rowid":9})J");
    EXPECT_EQ(local.get().rowid, 9);
}

TEST_F(Client, PushedEventsReachTheHandlers) {
    Seen seen;
    // A handler is a plain function pointer, so the lambda cannot capture; the Seen object travels
    // through the last argument instead.
    mdbp_client_set_sql_event_handler(
        [](const mdbp_sql_event *event, void *arg) {
            const mdbp_operation &op = event->operations[0];
            // Argument 0 selects the new values and 2 is the column position. The first operation
            // below has no old values and "ann" at position 2, so the handler reads "ann".
            const mdbp_value *name = mdbp_operation_get_column(&op, 0, 2);
            static_cast<Seen *>(arg)->add("sql " + std::string(op.table) + " " + std::to_string(op.op) + " " +
                                          (name ? name->value.text : "-") + " " + std::to_string(event->operation_count));
        },
        &seen);
    mdbp_client_set_log_insert_event_handler(
        [](const mdbp_log *entry, void *arg) {
            static_cast<Seen *>(arg)->add("log " + std::to_string(entry->time) + " " + std::to_string(entry->id) + " " +
                                          json_object_to_json_string_ext(entry->data, JSON_C_TO_STRING_PLAIN));
        },
        &seen);
    mdbp_client_set_meta_event_handler(
        [](const mdbp_meta_event *event, void *arg) {
            static_cast<Seen *>(arg)->add("meta " + std::to_string(event->type) + " " + event->hostname + " " +
                                          (event->is_self ? "self" : "peer"));
        },
        &seen);
    // One frame with two operations makes one event. The handler looks at the first operation and
    // adds the count, which gives "sql users 0 ann 2".
    peer_.send(0x40, R"J([{"tbl":"users","op":0,"old_values":[],"new_values":[{"pos":1,"type":4,"data":1},{"pos":2,"type":5,"data":"ann"}]},
                        {"tbl":"users","op":2,"old_values":[{"pos":1,"type":4,"data":1}],"new_values":[]}])J");
    peer_.send(0x41, R"J({"time":1700000000000,"id":12345,"level":1,"origin":2,"type":3,"data":{"door":4}})J");
    peer_.send(0x42, R"J({"type":1,"status":0,"hostname":"module-2","is_self":true})J");
    // The three lines are then compared by index, so the handlers must also run in the order in
    // which the frames were sent.
    ASSERT_TRUE(seen.wait_for_count(3));
    EXPECT_EQ(seen.lines[0], "sql users 0 ann 2");
    EXPECT_EQ(seen.lines[1], R"J(log 1700000000000 12345 {"door":4})J");
    EXPECT_EQ(seen.lines[2], "meta 1 module-2 self");

    // An event between a request and its response changes nothing for the caller.
    auto answer = run_async("INSERT INTO x VALUES (?)");
    ASSERT_TRUE(peer_.read());
    // Sent ahead of the response, so the client has to hand it to the handler while the caller
    // goes on waiting for type 0x11.
    peer_.send(0x42, R"J({"type":3,"term":2,"log_index":10})J");
    peer_.send(0x11, R"J({"status":0,"msg":"","rowid":5})J");
    EXPECT_EQ(answer.get().rowid, 5);
    ASSERT_TRUE(seen.wait_for_count(4));
    // This event had no hostname and no is_self. The handler sees an empty text, hence the two
    // spaces, and false, hence "peer".
    EXPECT_EQ(seen.lines[3], "meta 3  peer");
}

TEST_F(Client, AnswersPingWithPong) {
    for (int i = 0; i < 3; ++i) {
        // A bare header: version 1, type 0x00, length 0. Three rounds show that answering one ping
        // leaves the connection ready for the next.
        peer_.send(Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
        std::uint8_t reply[6] = {};
        ASSERT_TRUE(peer_.read_exact(reply, 6, 3000ms));
        EXPECT_EQ(Bytes(reply, reply + 6), (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x00}));
    }
}

// Neither the header nor the body of a response names its request, so the client can match them
// only by order within a type. An answer it gave up on must still be counted off when it arrives.
TEST_F(Client, LateAnswerIsNeverTakenForTheNextRequest) {
    // Short, since the first and third calls run into it. The second and fourth must get their
    // answers within the same 300 ms.
    mdbp::client_set_response_timeout(300ms);
    // First request: no answer in time.
    auto first = run_async("INSERT INTO x VALUES (?)");
    ASSERT_TRUE(peer_.read());
    Answer a = first.get();
    EXPECT_EQ(a.ok, 0);
    // Status 5 is the timeout, unlike status 10, which the later tests see for a closed
    // connection.
    EXPECT_EQ(a.status, 5);
    EXPECT_EQ(a.msg, "timed out while waiting for a response");

    // The late answer comes after the next request has gone out.
    auto second = run_async("INSERT INTO x VALUES (?)");
    ASSERT_TRUE(peer_.read());
    // Two responses for one waiting call. The first belongs to the request that timed out, so the
    // caller must get rowid 2 and not the status 19 of the late one.
    peer_.send(0x11, R"J({"status":19,"msg":"late","rowid":1})J");
    peer_.send(0x11, R"J({"status":0,"msg":"","rowid":2})J");
    a = second.get();
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(a.rowid, 2);

    // A late answer that arrives while nobody waits is dropped as well.
    auto third = run_async("INSERT INTO x VALUES (?)");
    ASSERT_TRUE(peer_.read());
    EXPECT_EQ(third.get().status, 5);
    peer_.send(0x11, R"J({"status":19,"msg":"late","rowid":3})J");
    // The late answer may reach the client before or after this request goes out. Either way the
    // fourth call must get rowid 4.
    auto fourth = run_async("INSERT INTO x VALUES (?)");
    ASSERT_TRUE(peer_.read());
    peer_.send(0x11, R"J({"status":0,"msg":"","rowid":4})J");
    EXPECT_EQ(fourth.get().rowid, 4);
}

TEST_F(Client, RequestsOfDifferentTypesAreInFlightTogether) {
    auto tx = run_async("INSERT INTO x VALUES (?)");
    auto local = run_async("UPDATE x SET a = ?", true);
    // The two calls start on separate threads, so their requests can arrive in either order. The
    // check below adds the types, 0x10 + 0x12 = 0x22, and so accepts both orders.
    auto r1 = peer_.read(), r2 = peer_.read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->type + r2->type, 0x10 + 0x12);
    // The answers go out with the local one first, whichever request came first. The client has to
    // pair them by type: 13 crossing over to the transaction would mean it paired them by order
    // alone.
    peer_.send(0x13, R"J({"status":0,"msg":"","rowid":13})J");
    peer_.send(0x11, R"J({"status":0,"msg":"","rowid":11})J");
    EXPECT_EQ(local.get().rowid, 13);
    EXPECT_EQ(tx.get().rowid, 11);
}

TEST_F(Client, ReconnectsAfterThePeerGoesAway) {
    // Closes only the peer's end of the connection while it goes on listening, so the client can
    // dial the same port again.
    peer_.drop();
    ASSERT_TRUE(connected()) << "no reconnect";
    auto answer = run_async("INSERT INTO x VALUES (?)");
    ASSERT_TRUE(peer_.read());
    peer_.send(0x11, R"J({"status":0,"msg":"","rowid":21})J");
    EXPECT_EQ(answer.get().rowid, 21);

    // With nobody listening, calls fail on the closed connection...
    std::uint16_t port = peer_.port();
    // Listening ends before the drop. The other way round, the client could reconnect through the
    // socket still listening.
    peer_.stop_listening();
    peer_.drop();
    // A call may go out before the client has noticed the close. The short timeout lets it end
    // soon, so that the loop can try again.
    mdbp::client_set_response_timeout(200ms);
    Answer a{};
    auto deadline = std::chrono::steady_clock::now() + 3s;
    // The first calls may end with another status, such as the timeout's 5, so the loop repeats
    // until it sees 10 or 3 seconds have passed.
    do {
        a = run_async("INSERT INTO x VALUES (?)").get();
    } while (a.status != 10 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(a.ok, 0);
    EXPECT_EQ(a.status, 10);
    // A call that went out just as the connection closed ends with it.
    EXPECT_TRUE(a.msg == "The connection to the server is not open" ||
                a.msg == "The connection to the server closed before the response")
        << a.msg;

    // ...and work again once the server is back.
    peer_.listen_on(port);
    ASSERT_TRUE(connected());
    // Takes back the 200 ms, so that the last exchange is not cut short on a slow machine.
    mdbp::client_set_response_timeout(0ms);
    answer = run_async("INSERT INTO x VALUES (?)");
    ASSERT_TRUE(peer_.read());
    peer_.send(0x11, R"J({"status":0,"msg":"","rowid":22})J");
    EXPECT_EQ(answer.get().rowid, 22);
}

TEST_F(Client, ProtocolErrorsCloseTheConnectionAndItHeals) {
    // Each entry breaks one rule, and the rest of its frame is in order. The entry built with
    // frame() has a sound header and sound JSON; what the client must refuse is the value inside,
    // type 6 with the number 0.
    const Bytes bad[] = {
        {0x01, 0x41, 0xFF, 0xFF, 0xFF, 0xFF},             // too long
        {0x02, 0x00, 0x00, 0x00, 0x00, 0x00},             // version
        {0x01, 0x01, 0x00, 0x00, 0x00, 0x00},             // pong from the server
        {0x01, 0x10, 0x02, 0x00, 0x00, 0x00, '[', ']'},   // a request from the server
        {0x01, 0x11, 0x00, 0x00, 0x00, 0x00},             // a response without body
        {0x01, 0x11, 0x02, 0x00, 0x00, 0x00, '{', '{'},   // not JSON
        {0x01, 0x11, 0x02, 0x00, 0x00, 0x00, '{', '}'},   // keys missing
        frame(0x40, R"J([{"tbl":"t","op":0,"old_values":[],"new_values":[{"pos":1,"type":6,"data":0}]}])J"),
        {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, ' '},        // ping with a payload
    };
    for (const Bytes &raw : bad) {
        peer_.send(raw);
        // Checked before the peer drops its own end. A client that ignored the bad frame would
        // reconnect after the drop as well, and the round would pass without proof.
        EXPECT_TRUE(peer_.closed_by_client()) << int(raw[1]);
        peer_.drop();
        // Leaves a fresh connection for the next entry, so that no bad frame can affect the one
        // after it.
        ASSERT_TRUE(connected()) << int(raw[1]);
    }
    // An empty member delete response is a valid frame: the connection stays.
    peer_.send(Bytes{0x01, 0x35, 0x00, 0x00, 0x00, 0x00});
    // The ping serves as a probe: its pong, type 0x01, can come back only if the client kept the
    // connection after the empty frame.
    peer_.send(Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    std::uint8_t reply[6] = {};
    ASSERT_TRUE(peer_.read_exact(reply, 6, 3000ms));
    EXPECT_EQ(reply[1], 0x01);
}

// The fault injected: the peer answers a waiting call with bytes that are no
// JSON of the answer's kind. The caller reads why it failed, the connection
// is dropped, and the next call on the new one works.
TEST_F(Client, AnAnswerThatIsNotJsonFailsTheCallWithItsOwnStatus) {
    struct Case {
        const char *what;
        std::uint8_t response;
        Bytes body;
    };
    // The response type also picks the call to make: 0x11 a transaction, 0x21 a log insert, 0x31 a
    // member query.
    const Case cases[] = {
        {"transaction, not JSON", 0x11, {'{', '{'}},
        {"transaction, text", 0x11, {'o', 'k'}},
        {"transaction, keys missing", 0x11, {'{', '}'}},
        {"transaction, no body", 0x11, {}},
        {"transaction, bytes", 0x11, {0xFF, 0x00, 0x7B}},
        {"log insert, not JSON", 0x21, {'[', '1'}},
        {"member status, not JSON", 0x31, {'#'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::future<Answer> pending;
        if (c.response == 0x11) {
            pending = run_async("INSERT INTO x VALUES (?)");
        } else if (c.response == 0x21) {
            pending = std::async(std::launch::async, [] {
                int ok = mdbp_log_insert(1, 1, 1, nullptr);
                // Only the statement calls are asked for a rowid; the 0 merely fills the field and
                // is not compared.
                return Answer{ok, mdbp_status(), mdbp_status_msg(), 0};
            });
        } else {
            pending = std::async(std::launch::async, [] {
                int ok = mdbp_meta_get_member_status([](const mdbp_member *, void *) { return 1; }, nullptr);
                return Answer{ok, mdbp_status(), mdbp_status_msg(), 0};
            });
        }
        auto request = peer_.read();
        ASSERT_TRUE(request);
        // A response type is its request's type plus one: 0x10 and 0x11, 0x20 and 0x21, 0x30 and
        // 0x31.
        EXPECT_EQ(request->type + 1, c.response);
        // Only the lowest length byte is filled in, so a body must stay below 256 bytes; the
        // longest here has 3.
        Bytes raw{0x01, c.response, static_cast<std::uint8_t>(c.body.size()), 0x00, 0x00, 0x00};
        raw.insert(raw.end(), c.body.begin(), c.body.end());
        peer_.send(raw);
        // The call has to end because of the bad answer and not because its own timeout ran out,
        // so it must be ready within 3 seconds. The status below then has to be 1, not the
        // timeout's 5.
        ASSERT_EQ(pending.wait_for(3s), std::future_status::ready) << "the caller waits for its deadline";
        Answer a = pending.get();
        EXPECT_EQ(a.ok, 0);
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.msg, "Invalid JSON request body");
        EXPECT_TRUE(peer_.closed_by_client());
        peer_.drop();
        ASSERT_TRUE(connected());
    }
    auto answer = run_async("INSERT INTO x VALUES (?)");
    ASSERT_TRUE(peer_.read());
    peer_.send(0x11, R"J({"status":0,"msg":"","rowid":41})J");
    Answer a = answer.get();
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(a.rowid, 41);
}

// Filled in by the handler, with -1 showing that it never ran. The promise is set last, so once
// its future is ready the test thread can read the other two fields without a lock.
struct Reentrant {
    int result = -1;
    std::int32_t status = -1;
    std::promise<void> done;
};

TEST_F(Client, HandlerRequestsAreSentWithoutWaiting) {
    Reentrant r;
    mdbp_client_set_sql_event_handler(
        [](const mdbp_sql_event *, void *arg) {
            auto *state = static_cast<Reentrant *>(arg);
            mdbp_statement st{};
            mdbp_sql_prepare_statement(&st, "DELETE FROM x");
            // The test answers this request only after done is set. A call that waited for its
            // response here would therefore never let the handler finish.
            state->result = mdbp_sql_run_statement(&st);
            state->status = mdbp_status();
            mdbp_free_statement(&st);
            state->done.set_value();
        },
        &r);
    // Let an application request wait at the same time.
    auto waiting = run_async("INSERT INTO x VALUES (?)");
    auto first = peer_.read();
    ASSERT_TRUE(first);
    peer_.send(0x40, R"J([{"tbl":"x","op":2,"old_values":[],"new_values":[]}])J");
    // Up to this point the peer has sent no response at all, so a result of 1 can only mean that
    // the request was sent, not that it was carried out.
    ASSERT_EQ(r.done.get_future().wait_for(3s), std::future_status::ready) << "handler blocked";
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.status, 0);
    auto from_handler = peer_.read();
    ASSERT_TRUE(from_handler);
    EXPECT_TRUE(json_equal(from_handler->payload, R"J([{"stmt":"DELETE FROM x","values":[]}])J"));
    // Answers in request order: the application's first, then the handler's.
    peer_.send(0x11, R"J({"status":0,"msg":"","rowid":31})J");
    // Nobody waits for this one, yet the client must take it off the queue. If it stayed, the next
    // call would get rowid 32 in place of 33.
    peer_.send(0x11, R"J({"status":0,"msg":"","rowid":32})J");
    EXPECT_EQ(waiting.get().rowid, 31);
    // The handler's answer is not left for the next caller.
    auto next = run_async("INSERT INTO x VALUES (?)");
    ASSERT_TRUE(peer_.read());
    peer_.send(0x11, R"J({"status":0,"msg":"","rowid":33})J");
    EXPECT_EQ(next.get().rowid, 33);
}

TEST(ClientWithoutServer, ConnectFailsWithTheSystemText) {
    test_support::TempDir tmp("mdbp-client");
    ASSERT_TRUE(tmp.ok());
    const fs::path &dir = tmp.path();
    // With real database files in place, the failure below can come only from the connection and
    // not from opening the files.
    for (const char *name : {"distri-db-sql.db", "distri-db-log.db"}) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / name).c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE x(a)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    std::uint16_t port;
    {
        // Listening once and closing again yields a port that was free a moment ago and now has no
        // listener, so connecting to it is refused.
        Peer closed;
        port = closed.port();
    }
    EXPECT_EQ(mdbp_client_connect(dir.c_str(), dir.c_str(), "127.0.0.1", port), 0);
    EXPECT_EQ(mdbp_status(), 10);
    EXPECT_STREQ(mdbp_status_msg(), "Connection refused");
    mdbp_statement st{};
    mdbp_sql_prepare_statement(&st, "SELECT 1");
    // A failed connect leaves the client without a connection, and a later statement reports the
    // same status 10 as one made after a server went away.
    EXPECT_EQ(mdbp_sql_run_statement(&st), 0);
    EXPECT_EQ(mdbp_status(), 10);
    mdbp_free_statement(&st);
    mdbp::close_local_databases();
}

} // namespace
