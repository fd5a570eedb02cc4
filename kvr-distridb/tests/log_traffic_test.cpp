// Modules exchanging their event logs over a bus of the test's own, with
// links that drop or hold back what they carry.
#include "dbtalk/log_traffic.hpp"

#include "db_fixture.hpp"

#include <libmdbp/protocol.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace distridb::test {
namespace {

std::int64_t uid(std::uint32_t seconds, std::uint32_t device, std::uint8_t sequence) {
    // Seconds in the upper 32 bits, then 24 bits of device, then 8 of sequence. Tests take parts
    // back out of an id: id >> 32 is the second, id & 0xFF the sequence, and id & 0xFFFF the lower
    // device byte with the sequence.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(seconds) << 32) |
                                     (static_cast<std::uint64_t>(device & 0xFFFFFF) << 8) | sequence);
}

// Text that is not JSON gives a null pointer, which the handlers then receive as a message without
// content.
tul::JsonPtr parse(const std::string &text) { return tul::JsonPtr(json_tokener_parse(text.c_str())); }

// The payload travels as text and is parsed anew for every receiver, so what one module does to
// its object cannot reach another.
struct Message {
    std::string from, topic, text;
};

// The bus calls its modules and the modules publish to the bus, so Bus::pump is defined only after
// both types are complete.
struct Module;

// The group messaging daemon in miniature: publications are queued and
// handed, one at a time and in order, to every module, the sender included.
struct Bus {
    // Not owned. A module adds itself when it is built and is not taken out again, so the bus must
    // not be pumped once one of them is gone. Messages are handed out in this order.
    std::vector<Module *> modules;
    std::deque<Message> queue;
    // Keeps everything that was published, also what a link then lost, until a test clears it.
    std::vector<Message> sent;
    // Links that are down, as (from, to); what they would carry is lost.
    std::set<std::pair<std::string, std::string>> cut;
    // Whether the modules are told who they heard, as the daemon does.
    bool track_peers = false;
    // The next insert that would go from one module to another is lost,
    // and only that one: the link stays up.
    std::set<std::pair<std::string, std::string>> lose_next_insert;
    // Both clocks stand still unless a test advances them, so pauses and silences do not depend on
    // how fast the machine is.
    std::chrono::steady_clock::time_point now{};
    std::int64_t wall = 1'700'000'000;
    void advance(std::chrono::milliseconds step) {
        now += step;
        // Each step is cut to whole seconds on its own, so steps of 200 ms move the steady clock
        // but leave the wall clock where it was.
        wall += std::chrono::duration_cast<std::chrono::seconds>(step).count();
    }

    // False when the traffic has not died down within the limit.
    bool pump(std::size_t limit = 200);
    // Returns copies in the order of publication. A message counts here whether or not anyone
    // received it.
    std::vector<Message> on(const std::string &suffix) const {
        std::vector<Message> found;
        for (const Message &m : sent)
            if (m.topic == "/ns/grp/" + suffix)
                found.push_back(m);
        return found;
    }
};

// One node of the group: a LogDb in a directory of its own and the LogTraffic working on it,
// joined to the bus by callbacks. These keep the object's address, so a module must stay where it
// was built.
struct Module {
    // The name is moved in first and the hostname copied from it, which relies on the two being
    // declared in that order.
    Module(Bus &bus, const std::string &dir, std::string name_) : name(std::move(name_)), hostname(name) {
        EXPECT_TRUE(LogDb::path_in(dir + "/" + name, path));
        // Working out the path does not need the directory, but opening the database does.
        std::filesystem::create_directory(dir + "/" + name);
        EXPECT_TRUE(db.open(path));
        LogLinks links{"ns", "grp",
                       [this, &bus](const std::string &topic, json_object *payload) {
                           Message m{name, topic, payload ? mdbp::to_text(payload) : std::string()};
                           // Publishing only queues. Nothing is delivered from inside the call, so
                           // a handler that publishes is not entered again before it has finished.
                           bus.queue.push_back(m);
                           bus.sent.push_back(m);
                           return true;
                       },
                       [this](const mdbp_log &entry) {
                           // Noted before the result is given, so an attempt that is made to fail
                           // shows up in the list too.
                           broadcasts.push_back(entry.id);
                           return broadcast_ok;
                       },
                       [this] { return hostname; },
                       std::chrono::milliseconds(100),
                       [&bus] { return bus.now; },
                       [&bus] { return bus.wall; }};
        traffic = std::make_unique<LogTraffic>(db, std::move(links));
        bus.modules.push_back(this);
    }
    // The traffic object works on db and may run a purge thread on it, so it has to end before the
    // database is closed.
    ~Module() {
        traffic.reset();
        db.close();
    }

    // Hands the message to the handler for its topic and returns what that returned. The topics
    // are asked of the traffic object itself, so the two cannot drift apart.
    bool deliver(const Message &m, bool track_peers = false) {
        tul::JsonPtr payload = parse(m.text);
        // Noted before the message is handled, so that a peer heard again after a silence is known
        // as such by the time its message is processed.
        if (track_peers)
            traffic->peer_heard(m.from);
        for (const char *suffix :
             {"log-insert", "log-delete", "log-sync-request", "log-sync-response", "log-resend-request"}) {
            if (m.topic != traffic->topic(suffix))
                continue;
            const std::string s = suffix;
            if (s == "log-insert")
                return traffic->on_insert(payload.get());
            if (s == "log-delete")
                return traffic->on_delete(payload.get());
            if (s == "log-sync-request")
                return traffic->on_sync_request(payload.get());
            if (s == "log-resend-request")
                return traffic->on_resend_request(payload.get());
            return traffic->on_sync_response(payload.get());
        }
        ADD_FAILURE() << "unknown topic " << m.topic;
        return false;
    }

    // An entry as the MDBP handler takes it: stored, then published.
    void create(std::int64_t time, std::int64_t id, bool publish = true) {
        // Level 1, origin 2, type 3 and this data are what the expected messages and rows below
        // repeat. Without publishing, the entry is one the peers have not heard of, which is how
        // the sync tests prepare their differences.
        mdbp_log entry{time, id, 1, 2, 3, json_tokener_parse("{\"reader\":4}")};
        EXPECT_TRUE(db.insert(entry));
        if (publish) {
            EXPECT_TRUE(traffic->publish_insert(entry));
        }
        mdbp_free_log(&entry);
    }
    std::string cli(const std::string &sql) const { return sqlite_cli(path, sql); }
    // Sorted by id and not by arrival; the order of arrival is to be seen in broadcasts.
    std::string ids() const { return cli("SELECT id FROM log ORDER BY id;"); }
    std::string tombstones() const { return cli("SELECT id FROM log_tombstone ORDER BY id;"); }
    // Waits up to three seconds for a lock, since the purge thread may be writing while a test
    // counts.
    std::string count() const {
        return run("/usr/bin/sqlite3 -cmd '.timeout 3000' " + shell_quoted(path) + " 'SELECT COUNT(*) FROM log;'");
    }

    // The name stays the module's identity on the bus and its directory. The hostname is what the
    // traffic object is told, and a test may blank it.
    std::string name, hostname, path;
    LogDb db;
    std::unique_ptr<LogTraffic> traffic;
    // The ids announced to the module's own clients, in order, repeats included, so telling them
    // twice would show.
    std::vector<std::int64_t> broadcasts;
    bool broadcast_ok = true;
};

bool Bus::pump(std::size_t limit) {
    for (std::size_t delivered = 0; !queue.empty(); ++delivered) {
        // Checked before the next message is taken, so two modules that keep answering each other
        // end in a false result instead of an endless loop.
        if (delivered == limit)
            return false;
        // Copied out and removed before delivery, because the handlers add their answers to the
        // same queue. Those go to the end and are delivered in a later round of this loop.
        Message m = queue.front();
        queue.pop_front();
        for (Module *module : modules) {
            if (cut.count({m.from, module->name}))
                continue;
            // Erasing reports whether the pair was there and removes it in one go, so a single
            // insert is lost. As a cut link is tested first, a message lost there does not use the
            // pair up.
            if (m.topic == "/ns/grp/log-insert" && lose_next_insert.erase({m.from, module->name}))
                continue;
            EXPECT_TRUE(module->deliver(m, track_peers)) << module->name << " on " << m.topic << ": " << m.text;
        }
    }
    return true;
}

// Writes ids the way Module::ids prints them, so callers have to list them in ascending order.
std::string lines(std::initializer_list<std::int64_t> ids) {
    std::string out;
    for (std::int64_t id : ids)
        out += std::to_string(id) + "\n";
    return out;
}

class LogTrafficTest : public ModulesOnABus<Module, Bus> {
  protected:
    // The reference stays valid when more modules are added, because the list holds pointers and
    // not the modules themselves.
    Module &add(const std::string &name) {
        modules_.push_back(std::make_unique<Module>(bus_, dir_, name));
        return *modules_.back();
    }
};

TEST_F(LogTrafficTest, InsertReachesEveryPeerOnceAndTheEchoIsIgnored) {
    Module &a = add("a"), &b = add("b"), &c = add("c");
    EXPECT_EQ(a.traffic->topic("log-insert"), "/ns/grp/log-insert");
    const std::int64_t id = uid(77, 0x0A0B0C, 1);
    a.create(1700000000001, id);
    ASSERT_TRUE(bus_.pump());
    // One message in all: receiving an insert must not make a peer publish it again, or it would
    // circulate without end.
    ASSERT_EQ(bus_.sent.size(), 1u);
    tul::JsonPtr sent = parse(bus_.sent[0].text);
    // The insert counter: the first insert of this run.
    const std::string run(tul::json::text_of(tul::json::member(sent.get(), "log_run")));
    // The run text cannot be known in advance, so its length is checked and it is then copied into
    // the expected message.
    EXPECT_EQ(run.size(), 16u);
    tul::JsonPtr expected = parse(R"({"time":1700000000001,"id":)" + std::to_string(id) +
                                  R"(,"level":1,"origin":2,"type":3,"data":{"reader":4},"sender":"a","log_run":")" +
                                  run + R"(","log_seq":1})");
    EXPECT_TRUE(json_object_equal(sent.get(), expected.get())) << bus_.sent[0].text;
    // Each peer has the same row, has told its clients once and has raised its watermark for the
    // device that made the entry, not for the module that sent it.
    for (Module *peer : {&b, &c}) {
        EXPECT_EQ(peer->cli("SELECT time, id, level, origin, type, data FROM log;"),
                  "1700000000001|" + std::to_string(id) + "|1|2|3|{\"reader\":4}\n");
        EXPECT_EQ(peer->broadcasts, std::vector<std::int64_t>{id});
        EXPECT_EQ(peer->cli("SELECT device_id FROM log_watermark;"), std::to_string(0x0A0B0C) + "\n");
    }
    EXPECT_TRUE(a.broadcasts.empty()); // the MDBP handler tells a's own clients
}

TEST_F(LogTrafficTest, PeerInsertChecksTheMessage) {
    Module &a = add("a");
    const std::string fields = R"("time":5,"id":9,"level":1,"origin":1,"type":1)";
    // A sender of the wrong type counts as missing. A message from the module itself is accepted
    // and ignored, so it returns true and stores nothing. The stored column is the whole table
    // after the case; only the last case fills it.
    struct Case {
        std::string payload;
        bool result;
        const char *logged;
        const char *stored;
    } cases[] = {
        {"", false, "The log insert request did not contain the sender hostname\n", ""},
        {"{" + fields + R"(,"data":{}})", false, "The log insert request did not contain the sender hostname\n", ""},
        {R"({"sender":7,)" + fields + R"(,"data":{}})", false,
         "The log insert request did not contain the sender hostname\n", ""},
        {R"({"sender":"a",)" + fields + R"(,"data":{}})", true, "", ""},
        {R"({"sender":"z",)" + fields + "}", false, "Missing parameter in new log entry\n", ""},
        {R"({"sender":"z","time":"5","id":9,"level":1,"origin":1,"type":1,"data":{}})", false,
         "Missing parameter in new log entry\n", ""},
        {R"({"sender":"z",)" + fields + R"(,"data":[true]})", true, "", "5|9|[true]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        const std::size_t before = log_text().size();
        tul::JsonPtr payload = parse(c.payload);
        EXPECT_EQ(a.traffic->on_insert(payload.get()), c.result);
        EXPECT_EQ(a.cli("SELECT time, id, data FROM log;"), c.stored);
        // Cases that should succeed name no line to look for.
        if (*c.logged) {
            EXPECT_NE(log_text().substr(before).find(std::string("[DBTALK-LOG] ") + c.logged), std::string::npos);
        }
    }
    EXPECT_EQ(a.broadcasts, std::vector<std::int64_t>{9});

    // Stored even when the local clients cannot be told.
    a.broadcast_ok = false;
    tul::JsonPtr next = parse(R"({"sender":"z","time":6,"id":10,"level":1,"origin":1,"type":1,"data":{}})");
    // The result is false because the clients were not told, but the entry comes first and stays.
    // A caller must not take false to mean that nothing was stored.
    EXPECT_FALSE(a.traffic->on_insert(next.get()));
    EXPECT_TRUE(logged("Could not broadcast the log insert event\n"));
    EXPECT_EQ(a.ids(), lines({9, 10}));
}

TEST_F(LogTrafficTest, AnInsertThatArrivesAfterItsDeletionStaysDeleted) {
    Module &a = add("a"), &b = add("b"), &c = add("c");
    const std::int64_t id = uid(3, 0xC, 1);
    // b deletes what c created before c's insert has reached a.
    c.create(100, id);
    // Taken off the bus by hand, so that it can reach b now and a only after the deletion.
    Message insert = bus_.queue.front();
    bus_.queue.clear();
    ASSERT_TRUE(b.deliver(insert));
    ASSERT_TRUE(b.db.run_delete(LogDelete{1, {{100, id}}, 0, 0}));
    ASSERT_TRUE(b.traffic->publish_delete(LogDelete{1, {{100, id}}, 0, 0}));
    // Only b's deletion is on the bus now. It makes a keep a tombstone for an entry it has not
    // seen.
    ASSERT_TRUE(bus_.pump());
    // Handling the late insert succeeds, but the tombstone keeps the entry out and the clients are
    // not told of it.
    ASSERT_TRUE(a.deliver(insert));
    EXPECT_EQ(a.ids(), "");
    EXPECT_EQ(a.tombstones(), lines({id}));
    EXPECT_TRUE(a.broadcasts.empty());
    EXPECT_EQ(c.ids(), "");
}

TEST_F(LogTrafficTest, DeletesReachThePeersWithTheSameArguments) {
    Module &a = add("a"), &b = add("b");
    const std::int64_t e1 = uid(1, 5, 1), e2 = uid(1, 5, 2), e3 = uid(1, 5, 3);
    // The entries are at 500, 1000 and 3000 ms, so the window from 1 to 3 seconds takes the last
    // two and leaves e1.
    struct Case {
        LogDelete request;
        const char *payload;
        std::string left;
    } cases[] = {
        {LogDelete{1, {{1000, e2}}, 0, 0},
         R"({"method":1,"entries":[{"time":1000,"id":)", lines({e1, e3})},
        {LogDelete{2, {}, 1, 3}, R"({"method":2,"start":1,"stop":3,"sender":"a"})", lines({e1})},
        {LogDelete{3, {}, 0, 0}, R"({"method":3,"sender":"a"})", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        for (Module *m : {&a, &b})
            ASSERT_TRUE(m->db.run_delete(LogDelete{3, {}, 0, 0}));
        bus_.sent.clear();
        a.create(500, e1);
        a.create(1000, e2);
        a.create(3000, e3);
        ASSERT_TRUE(bus_.pump());
        ASSERT_EQ(b.ids(), lines({e1, e2, e3}));
        bus_.sent.clear();
        ASSERT_TRUE(a.db.run_delete(c.request));
        // Deleting and telling the others are two calls, and the deletion on the own database
        // comes first, as the request is not applied a second time when it echoes back.
        ASSERT_TRUE(a.traffic->publish_delete(c.request));
        ASSERT_TRUE(bus_.pump());
        ASSERT_EQ(bus_.sent.size(), 1u);
        EXPECT_EQ(bus_.sent[0].topic, "/ns/grp/log-delete");
        // Only the beginning is compared, because the list payload goes on with an id that is not
        // part of the literal.
        EXPECT_EQ(bus_.sent[0].text.rfind(c.payload, 0), 0u) << bus_.sent[0].text;
        EXPECT_EQ(a.ids(), c.left);
        EXPECT_EQ(b.ids(), c.left);
        // The peer works out the affected entries from its own table, so with equal contents both
        // must end with tombstones for the same ids.
        EXPECT_EQ(b.tombstones(), a.tombstones());
    }
}

TEST_F(LogTrafficTest, PeerDeleteChecksTheMessage) {
    Module &a = add("a");
    a.create(1000, 1, false);
    // The entry has to survive every case, also a delete all with the module's own name as sender,
    // which is taken as an echo and succeeds without doing anything.
    struct Case {
        const char *payload;
        bool result;
        const char *logged;
    } cases[] = {
        {"", false, "[DBTALK-LOG] The log delete request did not contain the sender hostname\n"},
        {R"({"method":3})", false, "[DBTALK-LOG] The log delete request did not contain the sender hostname\n"},
        {R"({"method":3,"sender":"a"})", true, ""},
        {R"({"method":9,"sender":"z"})", false, "Unknown log delete method 9\n"},
        {R"({"method":2,"sender":"z"})", false, "Could not find key 'start' in parent object\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        const std::size_t before = log_text().size();
        tul::JsonPtr payload = parse(c.payload);
        EXPECT_EQ(a.traffic->on_delete(payload.get()), c.result);
        EXPECT_NE(log_text().substr(before).find(c.logged), std::string::npos);
        EXPECT_EQ(a.ids(), "1\n");
    }
}

TEST_F(LogTrafficTest, SyncSendsWhatIsAboveTheRequestersWatermarks) {
    Module &a = add("a"), &b = add("b"), &c = add("c");
    const std::int64_t x1 = uid(1, 0x10, 1), x2 = uid(1, 0x10, 2), x3 = uid(2, 0x10, 0), x4 = uid(3, 0x10, 0);
    const std::int64_t y1 = uid(1, 0x20, 1), y2 = uid(1, 0x20, 2);
    // The time is taken from the low 16 bits of the id, so x3 and x4 share a time and differ only
    // by id; the key needs both.
    for (std::int64_t id : {x1, x2, x3, x4, y1, y2})
        a.create(id & 0xFFFF, id, false);
    for (std::int64_t id : {x1, x2}) {
        b.create(id & 0xFFFF, id, false);
        c.create(id & 0xFFFF, id, false);
    }

    ASSERT_TRUE(b.traffic->request_sync());
    // Nothing is delivered until the bus is pumped, so the request can be read here before anyone
    // answers it.
    ASSERT_EQ(bus_.queue.size(), 1u);
    tul::JsonPtr request = parse(bus_.queue.front().text);
    // The request names only devices b has seen, here 0x10, which is 16. Device 0x20 is missing
    // from it, and the sender then has to offer everything it has of that device.
    tul::JsonPtr expected =
        parse(R"({"sender":"b","watermarks":[{"device_id":16,"max_id":)" + std::to_string(x2) + "}]}");
    EXPECT_TRUE(json_object_equal(request.get(), expected.get())) << bus_.queue.front().text;
    ASSERT_TRUE(bus_.pump());

    EXPECT_EQ(b.ids(), lines({x1, x2, y1, y2, x3, x4}));
    // The clients hear of the entries device by device and within one by id, while the listing
    // above is by id over all devices.
    EXPECT_EQ(b.broadcasts, (std::vector<std::int64_t>{x3, x4, y1, y2}));
    // The response to b was not for c; c only answered, with nothing.
    EXPECT_EQ(c.ids(), lines({x1, x2}));
    EXPECT_TRUE(c.broadcasts.empty());
    // Responses go to everyone and carry a target, so other modules have to leave them alone. The
    // first one is from a, which was added first and so answered first.
    std::vector<Message> responses = bus_.on("log-sync-response");
    ASSERT_FALSE(responses.empty());
    tul::JsonPtr first = parse(responses[0].text);
    json_object *status = nullptr, *target = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(first.get(), "status", &status));
    ASSERT_TRUE(json_object_object_get_ex(first.get(), "target", &target));
    EXPECT_STREQ(json_object_get_string(status), "incremental");
    EXPECT_STREQ(json_object_get_string(target), "b");
    EXPECT_TRUE(logged("[DBTALK-LOG] Handling log sync request from b\n"));
    EXPECT_TRUE(logged("[DBTALK-LOG] Sending incremental sync to b: 4 logs, 0 tombstones\n"));
    EXPECT_TRUE(logged("[DBTALK-LOG] Sending incremental sync to b: 0 logs, 0 tombstones\n"));
    EXPECT_TRUE(logged("[DBTALK-LOG] Received log sync response from a\n"));
    EXPECT_TRUE(logged("[DBTALK-LOG] Incremental sync: inserted 4, skipped 0, tombstones applied 0\n"));
    // b held nothing that a or c lack, so nobody asked back.
    std::vector<Message> requests = bus_.on("log-sync-request");
    // With nothing to be learnt from the requester, answering must not lead to a request in
    // return.
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(a.ids(), b.ids());
}

TEST_F(LogTrafficTest, ARequesterThatIsAheadIsAskedBackAtMostOncePerPause) {
    Module &a = add("a"), &b = add("b");
    const std::int64_t x1 = uid(1, 0x10, 1), y1 = uid(1, 0x20, 1), y2 = uid(2, 0x20, 1);
    a.create(1, x1, false);
    for (std::int64_t id : {y1, y2})
        b.create(id >> 32, id, false);
    // The watermarks in b's request show a that b has entries of device 0x20 it lacks. So a
    // answers with x1 and sends a request of its own, which makes two.
    ASSERT_TRUE(b.traffic->request_sync());
    ASSERT_TRUE(bus_.pump(20)) << bus_.sent.size() << " messages and counting";
    EXPECT_EQ(a.ids(), b.ids());
    ASSERT_EQ(bus_.on("log-sync-request").size(), 2u);
    EXPECT_EQ(bus_.on("log-sync-request")[1].from, "a");

    // b is ahead again at once: a does not ask back within the pause ...
    const std::int64_t y3 = uid(3, 0x20, 1), y4 = uid(4, 0x20, 1);
    b.create(3, y3, false);
    ASSERT_TRUE(b.traffic->request_sync());
    ASSERT_TRUE(bus_.pump(20));
    // Only b's own request was added, and a stays without y3 for now.
    EXPECT_EQ(bus_.on("log-sync-request").size(), 3u);
    // ... but after it.
    bus_.advance(std::chrono::seconds(11));
    b.create(4, y4, false);
    ASSERT_TRUE(b.traffic->request_sync());
    ASSERT_TRUE(bus_.pump(20));
    // Now there are b's fourth request and a's reply to it. The request from a starts at y2, so
    // y3, left behind before, comes along with y4.
    EXPECT_EQ(bus_.on("log-sync-request").size(), 5u);
    EXPECT_EQ(a.ids(), b.ids());
}

TEST_F(LogTrafficTest, EntriesWrittenWhileALinkIsDownArriveAfterItHeals) {
    Module &a = add("a"), &b = add("b");
    // From here on the modules learn whom they hear, which is what lets b notice that a was
    // silent.
    bus_.track_peers = true;
    const std::int64_t t0 = bus_.wall;
    const std::int64_t e1 = uid(1, 0xA, 1), e2 = uid(2, 0xA, 1), e3 = uid(3, 0xA, 1), e4 = uid(4, 0xA, 1);
    a.create(t0, e1);
    ASSERT_TRUE(bus_.pump(50)) << bus_.sent.size() << " messages and counting";
    ASSERT_EQ(b.ids(), lines({e1}));

    // a keeps writing while b cannot hear it; b hears nothing for a while.
    bus_.cut = {{"a", "b"}};
    // Two steps of 200 ms are longer than the 100 ms the modules were given in their links. The
    // wall clock does not move, so e2 and e3 get the same time and differ by id.
    for (std::int64_t id : {e2, e3}) {
        bus_.advance(std::chrono::milliseconds(200));
        a.create(bus_.wall, id);
    }
    ASSERT_TRUE(bus_.pump(50));
    ASSERT_EQ(b.ids(), lines({e1}));
    // b's own writes meanwhile reach a; a already knows b is there.
    const std::int64_t f1 = uid(5, 0xB, 1);
    // Only the way from a to b is cut, so the other direction still works.
    b.create(bus_.wall, f1);
    ASSERT_TRUE(bus_.pump(50));

    bus_.cut.clear();
    bus_.advance(std::chrono::milliseconds(400));
    // This is the first thing b hears from a again. Storing e4 lifts b's watermark above e2 and
    // e3, so a request from that watermark would not bring them; it has to reach further back.
    a.create(bus_.wall, e4);
    ASSERT_TRUE(bus_.pump(50)) << bus_.sent.size() << " messages and counting";
    EXPECT_EQ(b.ids(), a.ids());
    EXPECT_EQ(b.ids(), lines({e1, e2, e3, e4, f1}));
    // Every entry told to b's clients once, though e4 came twice.
    EXPECT_EQ(b.broadcasts, (std::vector<std::int64_t>{e1, e4, e2, e3}));
}

// Modules that never stop hearing each other: no silence asks for a
// rewound sync, and an entry below the watermark is never asked for by it.
// The sender's insert counter shows the gap, by the next insert or by the
// heartbeat after the last one, and the sender sends what was lost again.
TEST_F(LogTrafficTest, AnInsertLostBetweenModulesThatKeepHearingEachOtherArrives) {
    Module &a = add("a"), &b = add("b"), &c = add("c");
    bus_.track_peers = true;
    std::int64_t second = 10;
    // Each entry gets a later second, and the clock moves 50 ms, less than the 100 ms of silence,
    // so that no sync is set off by the pause itself.
    auto write = [&](Module &m, std::uint32_t device) {
        const std::int64_t id = uid(static_cast<std::uint32_t>(++second), device, 1);
        bus_.advance(std::chrono::milliseconds(50));
        m.create(bus_.wall * 1000, id);
        return id;
    };
    // A message with no entries that carries only the sender's counter. The lambda stands for the
    // handler it is really meant for; noting_sender looks at the counter around it. It bypasses
    // the bus, so the receivers are named.
    auto heartbeat = [&](Module &from, const std::vector<Module *> &to) {
        tul::JsonPtr message = parse(R"({"sender":")" + from.name + R"(","entries":[]})");
        from.traffic->stamp(message.get());
        for (Module *m : to)
            EXPECT_TRUE(m->traffic->noting_sender([](json_object *) { return true; })(message.get()));
    };
    const std::int64_t e1 = write(a, 0xA);
    ASSERT_TRUE(bus_.pump(50));

    // Lost on the way to c, then a writes on: the next insert shows the gap.
    bus_.lose_next_insert = {{"a", "c"}};
    // The two are written in this order, so e2 is the one lost and e3 arrives with counter 3 where
    // c expects 2.
    const std::int64_t e2 = write(a, 0xA), e3 = write(a, 0xA);
    ASSERT_TRUE(bus_.pump(50));
    EXPECT_EQ(c.ids(), lines({e1, e2, e3}));
    // Only c asks, as b received both inserts.
    ASSERT_EQ(bus_.on("log-resend-request").size(), 1u);
    EXPECT_EQ(bus_.on("log-resend-request")[0].from, "c");

    // The last insert of a burst is lost: b's heartbeat shows it.
    const std::int64_t f1 = write(b, 0xB);
    ASSERT_TRUE(bus_.pump(50));
    bus_.lose_next_insert = {{"b", "c"}};
    const std::int64_t f2 = write(b, 0xB);
    ASSERT_TRUE(bus_.pump(50));
    // Nothing has followed f2 yet, so c cannot know that it is missing.
    EXPECT_EQ(c.ids(), lines({e1, e2, e3, f1}));
    // The counter in the heartbeat is one ahead of the last insert c has from b, which is enough
    // to ask for f2.
    heartbeat(b, {&a, &c});
    ASSERT_TRUE(bus_.pump(50));
    EXPECT_EQ(c.ids(), lines({e1, e2, e3, f1, f2}));
    // Resent entries are announced when they arrive, so e2 comes after e3, and e3 is not announced
    // again.
    EXPECT_EQ(c.broadcasts, (std::vector<std::int64_t>{e1, e3, e2, f1, f2}));
    // Nobody asks again for what arrived.
    const std::size_t asked = bus_.on("log-resend-request").size();
    EXPECT_EQ(asked, 2u);
    heartbeat(a, {&b, &c});
    heartbeat(b, {&a, &c});
    ASSERT_TRUE(bus_.pump(50));
    EXPECT_EQ(bus_.on("log-resend-request").size(), asked);

    // More lost than the sender keeps: it answers with its whole log.
    std::vector<std::int64_t> written;
    for (std::size_t i = 0; i < LogTraffic::kResendWindow + 2; ++i) {
        // Armed anew for each write, since a lost insert uses it up. No insert gets through to b,
        // so it finds out only from the heartbeat below, when the gap is two more than the window
        // holds.
        bus_.lose_next_insert.insert({"a", "b"});
        written.push_back(write(a, 0xA));
        ASSERT_TRUE(bus_.pump(50));
    }
    EXPECT_NE(b.ids(), a.ids());
    heartbeat(a, {&b, &c});
    ASSERT_TRUE(bus_.pump(50));
    EXPECT_EQ(b.ids(), a.ids());
    EXPECT_EQ(c.ids(), a.ids());
}

TEST_F(LogTrafficTest, AnEntryDeletedOnTheRequesterIsSkippedAndTombstonesTravel) {
    Module &a = add("a"), &b = add("b");
    const std::int64_t e1 = uid(1, 0x44, 1), e2 = uid(1, 0x44, 2), e3 = uid(1, 0x44, 3);
    for (std::int64_t id : {e1, e2, e3})
        b.create(id & 0xFF, id, false);
    // a heard of e2's deletion but never of e2 itself.
    ASSERT_TRUE(a.db.run_delete(LogDelete{1, {{e2 & 0xFF, e2}}, 0, 0}));
    ASSERT_TRUE(a.traffic->request_sync());
    ASSERT_TRUE(bus_.pump());
    // All three entries are offered, as a has no watermark for this device; the tombstone then
    // holds back e2 alone.
    EXPECT_EQ(a.ids(), lines({e1, e3}));
    EXPECT_EQ(a.broadcasts, (std::vector<std::int64_t>{e1, e3}));
    EXPECT_TRUE(logged("Incremental sync: inserted 2, skipped 1, tombstones applied 0\n"));

    // Deletions the requester missed arrive as tombstones above its
    // watermark, from whichever peer made them: a still offers e3 that b
    // deleted, b still offers e2.
    Module &c = add("c");
    // With e1 stored, c's watermark lies below both deleted entries, so entries and tombstones
    // above it are sent to it.
    c.create(e1 & 0xFF, e1, false);
    ASSERT_TRUE(b.db.run_delete(LogDelete{1, {{e3 & 0xFF, e3}}, 0, 0}));
    ASSERT_TRUE(c.traffic->request_sync());
    ASSERT_TRUE(bus_.pump());
    // From a comes e3 with the tombstone of e2. Then b sends e2, which is skipped because of that
    // tombstone, and the tombstone of e3, which removes the entry just inserted. Either answer
    // alone would leave c with something deleted elsewhere.
    EXPECT_EQ(c.ids(), lines({e1}));
    EXPECT_EQ(c.tombstones(), lines({e2, e3}));
    EXPECT_TRUE(logged("Incremental sync: inserted 1, skipped 0, tombstones applied 1\n"));
    EXPECT_TRUE(logged("Incremental sync: inserted 0, skipped 1, tombstones applied 1\n"));
}

TEST_F(LogTrafficTest, ModulesThatEachHoldATombstoneTheOtherLacksStopAnswering) {
    Module &a = add("a"), &b = add("b");
    const std::int64_t d40 = uid(40, 0xD, 0), d50 = uid(50, 0xD, 0), e60 = uid(60, 0xE, 0), e70 = uid(70, 0xE, 0);
    // Each deleted an entry the other never saw.
    for (std::int64_t id : {d40, d50, e60})
        a.create(id >> 32, id, false);
    for (std::int64_t id : {d40, e60, e70})
        b.create(id >> 32, id, false);
    ASSERT_TRUE(a.db.run_delete(LogDelete{1, {{50, d50}}, 0, 0}));
    ASSERT_TRUE(b.db.run_delete(LogDelete{1, {{70, e70}}, 0, 0}));
    // For device 0xD a has seen up to d50 and b only d40, for 0xE b has seen e70 and a only e60,
    // so each looks ahead of the other. Once both tombstones are exchanged that has to be settled,
    // or they would keep asking.
    ASSERT_TRUE(a.traffic->request_sync());
    // An exchange that does not end runs into the limit of 50 and fails here.
    ASSERT_TRUE(bus_.pump(50)) << bus_.sent.size() << " messages and counting";
    EXPECT_EQ(a.tombstones(), lines({d50, e70}));
    EXPECT_EQ(b.tombstones(), lines({d50, e70}));
    EXPECT_EQ(a.ids(), lines({d40, e60}));
    EXPECT_EQ(b.ids(), lines({d40, e60}));
}

TEST_F(LogTrafficTest, DeleteAllLetsALaterSyncBringTheEntriesBack) {
    Module &a = add("a"), &b = add("b");
    const std::int64_t e1 = uid(1, 3, 1), e2 = uid(1, 4, 1);
    a.create(10, e1);
    a.create(20, e2);
    ASSERT_TRUE(bus_.pump());
    ASSERT_EQ(b.ids(), lines({e1, e2}));
    // Only a forgets them; b never hears of it.
    ASSERT_TRUE(a.db.run_delete(LogDelete{3, {}, 0, 0}));
    ASSERT_EQ(a.ids(), "");
    // Deleting all has cleared the watermarks and tombstones of a as well, so it asks with an
    // empty list and nothing holds the entries back. A deletion by list or window would have kept
    // them away.
    ASSERT_TRUE(a.traffic->request_sync());
    ASSERT_TRUE(bus_.pump());
    EXPECT_EQ(a.ids(), lines({e1, e2}));
    EXPECT_TRUE(logged("Incremental sync: inserted 2, skipped 0, tombstones applied 0\n"));
}

TEST_F(LogTrafficTest, SyncMessagesAreChecked) {
    Module &a = add("a");
    a.create(1, uid(1, 1, 1), false);
    // The flag chooses the handler. Messages from the module itself or meant for another target
    // succeed without effect, so the entry with id 7 must not turn up in the table.
    struct Case {
        bool response;
        const char *payload;
        bool result;
        const char *logged;
    } cases[] = {
        {false, "", false, "[DBTALK-LOG] Sync request missing sender\n"},
        {false, R"({"watermarks":[]})", false, "[DBTALK-LOG] Sync request missing sender\n"},
        {false, R"({"sender":"z"})", false, "[DBTALK-LOG] Sync request missing watermarks\n"},
        {false, R"({"sender":"z","watermarks":{}})", false, "[DBTALK-LOG] Sync request missing watermarks\n"},
        {false, R"({"sender":"a","watermarks":[]})", true, ""},
        {true, "", false, "[DBTALK-LOG] Sync response missing target\n"},
        {true, R"({"sender":"z","logs":[]})", false, "[DBTALK-LOG] Sync response missing target\n"},
        {true, R"({"target":"a"})", false, "[DBTALK-LOG] Sync response missing sender\n"},
        {true, R"({"target":"q","sender":"z","logs":[{"time":7,"id":7,"level":1,"origin":1,"type":1,"data":{}}]})",
         true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        const std::size_t before = log_text().size();
        tul::JsonPtr payload = parse(c.payload);
        EXPECT_EQ(c.response ? a.traffic->on_sync_response(payload.get()) : a.traffic->on_sync_request(payload.get()),
                  c.result);
        EXPECT_NE(log_text().substr(before).find(c.logged), std::string::npos);
    }
    // None of the requests may be answered, neither the broken ones nor the module's own.
    EXPECT_TRUE(bus_.sent.empty());
    EXPECT_EQ(a.ids(), lines({uid(1, 1, 1)}));

    // A broken entry is passed over; the rest of the response is applied.
    tul::JsonPtr mixed = parse(R"({"target":"a","sender":"z","status":"incremental","tombstones":[{"time":1}],"logs":[)"
                               R"({"time":8,"id":8,"level":1,"origin":1,"type":1},)"
                               R"({"time":9,"id":9,"level":1,"origin":1,"type":1,"data":"x"}]})");
    // The entry with id 8 has no data field and is left out, yet the call succeeds and the one
    // after it is stored. Its data is a plain string and keeps its quotes in the table, as JSON
    // text.
    EXPECT_TRUE(a.traffic->on_sync_response(mixed.get()));
    EXPECT_TRUE(logged("[DBTALK-LOG] Missing field in sync log entry\n"));
    EXPECT_EQ(a.cli("SELECT id, data FROM log WHERE id = 9;"), "9|\"x\"\n");
    EXPECT_TRUE(logged("Incremental sync: inserted 1, skipped 0, tombstones applied 1\n"));
}

TEST_F(LogTrafficTest, RequestNeedsTheLocalHostnameAndBrokerOnlineRequests) {
    Module &a = add("a");
    a.hostname = "";
    // Without a name the others could not address an answer, so nothing is sent, and the call is
    // not made up for later by itself.
    EXPECT_FALSE(a.traffic->request_sync());
    EXPECT_FALSE(a.traffic->on_broker_online(nullptr));
    EXPECT_TRUE(logged("Cannot request log sync: local hostname not yet available\n"));
    EXPECT_TRUE(bus_.sent.empty());
    a.hostname = "a";
    tul::JsonPtr online = parse("{}");
    EXPECT_TRUE(a.traffic->on_broker_online(online.get()));
    ASSERT_EQ(bus_.sent.size(), 1u);
    EXPECT_EQ(bus_.sent[0].topic, "/ns/grp/log-sync-request");
    // An empty log still asks, with an empty list of watermarks, so that the peers send all they
    // have.
    EXPECT_EQ(bus_.sent[0].text, R"({"sender":"a","watermarks":[]})");
    EXPECT_TRUE(logged("[DBTALK-LOG] Requesting log sync from peers\n"));
}

// Entries straight into the file, oldest first.
void fill(Module &m, int entries) {
    // Written by another connection, so neither the traffic object nor an inline purge takes part.
    // Time and second of the id are both i, so the smallest time left shows how many were removed.
    ASSERT_EQ(m.cli("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(entries) +
                    ") INSERT INTO log SELECT i, (i << 32) | (6 << 8), 1, 1, 1, '{}' FROM n; COMMIT;"),
              "");
}

// Polls for an exact count for up to five seconds. A count that lasts only briefly could be missed
// between two looks, so callers wait for one that stays.
bool wait_for_count(Module &m, const std::string &count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (m.count() == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(LogTrafficTest, InlinePurgingRunsWithEveryInsert) {
    Module &a = add("a");
    fill(a, 1000);
    // Without an interval the purge runs inside the inserts. Starting it removes nothing yet, and
    // a full log of 1000 is not over the maximum.
    ASSERT_TRUE(a.traffic->start_purging(1000, std::nullopt));
    EXPECT_TRUE(logged("[DATABASE-LOG] Configuration opted for inline autopurging\n"));
    EXPECT_EQ(a.count(), "1000\n");
    a.create(5000, uid(9, 9, 9));
    // The insert makes 1001, which is one too many, and a batch of 100 goes: the times 1 to 100.
    EXPECT_EQ(a.count(), "901\n");
    EXPECT_EQ(a.cli("SELECT MIN(time) FROM log;"), "101\n");
}

TEST_F(LogTrafficTest, PeriodicPurgingStartsAtOnceRepeatsAndStopsWithItsOwner) {
    Module &a = add("a");
    fill(a, 1150);
    // With an interval of one second the thread does the work. The first step comes at once and
    // the next a second later.
    ASSERT_TRUE(a.traffic->start_purging(1000, 1));
    EXPECT_TRUE(logged("[DATABASE-LOG] Configuration opted for periodic autopurging\n"));
    EXPECT_TRUE(logged("[DATABASE-LOG] Started autopurge thread to run every 1s\n"));
    // Inserts leave the purging to the thread.
    a.create(5000, uid(9, 9, 9));
    // It does not matter whether the insert falls before or after the first step: 1150 + 1 - 200
    // is 951 either way. That is below the maximum, so the count then stays.
    ASSERT_TRUE(wait_for_count(a, "951\n"));
    EXPECT_EQ(a.cli("SELECT MIN(time) FROM log;"), "201\n");

    // A long interval must not hold up the owner's end.
    Module &b = add("b");
    fill(b, 1150);
    ASSERT_TRUE(b.traffic->start_purging(1000, 3600));
    // The first step alone gives 1050, and the next is an hour away, so the thread is waiting when
    // its owner ends.
    ASSERT_TRUE(wait_for_count(b, "1050\n"));
    const auto before = std::chrono::steady_clock::now();
    // Ending the traffic object has to wake the waiting thread and finish it, not sit out the
    // interval. The database is closed only afterwards, when nothing uses it any more.
    b.traffic.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    b.db.close();
}

} // namespace
} // namespace distridb::test
