// Member management against a stand-in for the group messaging daemon
// that answers on its own threads (as the receive worker does), late, or
// not at all; the meta database is a real file.
#include "db/meta_db.hpp"
#include "db_fixture.hpp"
#include "dbtalk/receive_worker.hpp"
#include "members/member_service.hpp"

#include <libtul/log.h>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace distridb::test {
namespace {

using namespace std::chrono_literals;

// Text that json-c cannot parse gives a null pointer, so a caller that needs an object has to
// check for it, as same_json does.
tul::JsonPtr parse(const std::string &text) { return tul::JsonPtr(json_tokener_parse(text.c_str())); }

// A null object becomes "", which no real JSON value prints as. The plain format adds no spaces,
// so tests can compare whole strings such as "[]" or {"hostname":"peer"}.
std::string text_of(json_object *object) {
    return object ? json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN) : "";
}

// Same JSON value, key order aside.
::testing::AssertionResult same_json(const std::string &actual, const std::string &expected) {
    // Both texts are checked before they are compared: two null pointers count as equal in json-c,
    // so two malformed texts would otherwise pass as a match.
    tul::JsonPtr a = parse(actual), e = parse(expected);
    // Key order inside objects is ignored, but the order of array elements still counts.
    if (a && e && json_object_equal(a.get(), e.get()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual << "\nwanted " << expected;
}

// A null payload or one without the key gives "". The pointer from json-c belongs to the payload,
// and the returned std::string is a copy that outlives it.
std::string hostname_in(json_object *payload) {
    json_object *value = nullptr;
    return json_object_object_get_ex(payload, "hostname", &value) ? json_object_get_string(value) : "";
}

// Answers like the group messaging daemon: each reply is delivered on a
// thread of its own, marked as the receive worker.
class FakeGroup {
  public:
    // One scripted answer: the delay is slept on the reply's own thread, so the publisher is not
    // held up by it.
    struct Reply {
        std::string text; // "" = no payload
        std::chrono::milliseconds delay{0};
    };
    // Runs on the publishing thread; nullopt: the daemon stays silent.
    using Answer = std::function<std::optional<Reply>(const std::string &topic, json_object *payload)>;

    // Joins what is left, because destroying a std::thread that is still joinable ends the
    // process.
    ~FakeGroup() { drain(); }

    // The pointer is not guarded by the mutex. Reply threads read it, so it may only change, and
    // the service may only go away, after drain().
    void attach(MemberService *service) { service_ = service; }
    void set_answer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    // Records the request, asks the answer function what to reply and hands that reply to a new
    // thread. It returns true even when the daemon stays silent, so the service sees a request
    // that went out and then times out.
    bool publish(const std::string &topic, json_object *payload) {
        // The function is copied under the lock and called outside it. The mutex is not recursive,
        // so an answer that calls back into this class, or into something that publishes, would
        // deadlock if the lock were still held.
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            // Kept as text, since the payload object belongs to the caller. The entry is made
            // before the answer is chosen, so unanswered requests show up in payloads() too; a
            // null payload is stored as "".
            published_.push_back({topic, text_of(payload)});
            answer = answer_;
        }
        // With no answer function set, the daemon counts as silent.
        std::optional<Reply> reply = answer ? answer(topic, payload) : std::nullopt;
        if (!reply)
            return true;
        // Taken again for threads_, which drain() may be emptying on another thread.
        std::lock_guard lock(mutex_);
        // Topic and reply are captured by value because the thread outlives this call.
        threads_.emplace_back([this, topic, reply = *reply] {
            // The service asks but does not wait when it runs on a marked thread, so handlers
            // called from here behave as they do on the receive worker.
            mark_receive_worker();
            std::this_thread::sleep_for(reply.delay);
            deliver(topic, reply.text);
        });
        return true;
    }

    // Hands the text to the handler for its topic, on the calling thread and without marking it;
    // tests also call it directly. Topics not listed are dropped and the handlers' return values
    // are ignored. A service must be attached first.
    void deliver(const std::string &topic, const std::string &text) {
        // Empty text stands for a message without payload, which reaches the handler as a null
        // pointer.
        tul::JsonPtr payload = text.empty() ? nullptr : parse(text);
        if (topic == "$SYS/member/this")
            service_->on_member_this(payload.get());
        else if (topic == "$SYS/members/state")
            service_->on_members_state(payload.get());
        else if (topic == "$SYS/member/add")
            service_->on_member_add(payload.get());
        else if (topic == "$SYS/member/del")
            service_->on_member_del(payload.get());
    }

    // Waits until every reply sent so far has been handled.
    void drain() {
        // The threads are moved out under the lock and joined without it. A handler that publishes
        // needs the same mutex, and joining its thread while holding it would hang. Replies
        // started during the joins stay in threads_ for the next drain().
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (std::thread &thread : threads)
            thread.join();
    }

    // Returns copies in the order of publishing, so size() counts the requests made on a topic and
    // back() is the latest one.
    std::vector<std::string> payloads(const std::string &topic) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto &[t, payload] : published_)
            if (t == topic)
                out.push_back(payload);
        return out;
    }

  private:
    // Guards answer_, published_ and threads_, but not service_.
    std::mutex mutex_;
    Answer answer_;
    std::vector<std::pair<std::string, std::string>> published_;
    std::vector<std::thread> threads_;
    MemberService *service_ = nullptr;
};

// Used for all four waits of the service. Late replies are sent after kWait + kWait / 2 = 450 ms:
// a first request has given up at 300 ms, and a second one sent right after it waits until about
// 600 ms, so the reply lands in the middle of the second.
constexpr auto kWait = 300ms;

// Runs a MemberService on a real MetaDb file in a temporary directory, with FakeGroup as its
// publisher. The service's outgoing links are replaced by lambdas that record or count, so a test
// checks the effects through the database, the log file, events(), announced() and the counters.
class MemberServiceTest : public ::testing::Test {
  protected:
    // The directory comes first because both the log and the database live in it, and the daemon's
    // answers are set before the service exists. A failed ASSERT here skips the test body, while
    // TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(tmp_.emplace("distridb-member-test").ok());
        dir_ = tmp_->str();
        log_path_ = dir_ + "/log.txt";
        // The log goes to a file so that tests can search its messages through log_text().
        tul_log_setup("D", log_path_.c_str());
        ASSERT_TRUE(MetaDb::path_in(dir_, db_path_));
        ASSERT_TRUE(meta_.open(db_path_));
        group_.set_answer([this](const std::string &topic, json_object *payload) { return daemon(topic, payload); });
        make_service(false);
    }
    void TearDown() override {
        // Reply threads call into the service, so they are joined before it is destroyed. The
        // service in turn goes before the database it works on is closed.
        group_.drain();
        service_.reset();
        meta_.close();
        // Logging leaves the file before the directory that holds it is removed.
        tul_log_setup("N", "stdout");
        tmp_.reset();
    }

    // Replaces the service, so a test can choose the reset flag or start with a service that has
    // not yet learnt its identity. The database, the recorded events and the counters carry over.
    void make_service(bool reset_after_deletion) {
        // Replies still under way would otherwise reach the old service while it is being
        // replaced.
        group_.drain();
        MemberLinks links;
        links.grouptalk_namespace = "abcd";
        links.reset_db_after_deletition = reset_after_deletion;
        // The lambdas capture the fixture by this, so they stay valid for as long as the fixture
        // does, across changes of service.
        links.publish = [this](const std::string &topic, json_object *payload) {
            return group_.publish(topic, payload);
        };
        // Events are stored as text because the object is the caller's. The lock is needed since
        // the link can run on a reply thread while the test reads the list.
        links.broadcast_meta = [this](json_object *event) {
            std::lock_guard lock(mutex_);
            events_.push_back(text_of(event));
            return true;
        };
        links.announce = [this](const Entry &entry) {
            std::lock_guard lock(mutex_);
            announced_.push_back(entry);
        };
        links.request_log_sync = [this] { ++log_syncs_; };
        links.joined = [this] { ++joins_; };
        // This link and delete_all_logs only count and report success. There is no SQL or log
        // database here, so a test sees that a clearing was asked for, not its effect.
        links.truncate_sql = [this] {
            ++sql_truncations_;
            return true;
        };
        links.delete_all_logs = [this] {
            ++log_deletions_;
            return true;
        };
        // Shortens the waits from their defaults, which are 25 s for adding and deleting, so that
        // the timeout cases finish quickly.
        links.identity_wait = links.state_wait = links.add_wait = links.del_wait = kWait;
        service_ = std::make_unique<MemberService>(meta_, std::move(links));
        group_.attach(service_.get());
    }

    // The daemon's usual answers.
    std::optional<FakeGroup::Reply> daemon(const std::string &topic, json_object *payload) {
        // This identity makes "alpha" the local module in the tests; other host names are peers.
        if (topic == "$SYS/member/this")
            return FakeGroup::Reply{R"({"hostname": "alpha", "serialno": "SN-A", "port": 5000})"};
        // Read when the request arrives, so a test sets members_state_ before it asks for the
        // status.
        if (topic == "$SYS/members/state")
            return FakeGroup::Reply{members_state_};
        // The host name is echoed because the service uses it to match an add or delete reply to
        // the waiting request.
        if (topic == "$SYS/member/add" || topic == "$SYS/member/del")
            return FakeGroup::Reply{R"({"result": true, "hostname": ")" + hostname_in(payload) + "\"}"};
        // Requests on other topics get no reply.
        return std::nullopt;
    }

    // Runs one MDBP member request; the response text ("" for none) and
    // whether one was sent.
    struct Call {
        // A response that was never sent stays nullopt. One sent without a payload is "", which is
        // how a successful delete answers.
        bool result = false;
        std::optional<std::string> response;
    };
    // Calls the given request method with a send function that captures the response. With
    // can_send false the response is still captured but reported as not delivered, like a lost
    // connection.
    Call call(bool (MemberService::*request)(json_object *, const std::function<bool(json_object *)> &),
              const std::string &text, bool can_send = true) {
        tul::JsonPtr payload = parse(text);
        Call out;
        out.result = ((*service_).*request)(payload.get(), [&](json_object *answer) {
            out.response = text_of(answer);
            return can_send;
        });
        // Waits for late replies as well, so their effects are complete when the caller checks.
        // Tests that need a reply to still be under way after a request must call the service
        // directly.
        group_.drain();
        return out;
    }
    Call insert(const std::string &text, bool can_send = true) {
        return call(&MemberService::insert, text, can_send);
    }
    // The host name is pasted into the JSON without escaping, so it must not contain quotes or
    // backslashes.
    Call remove(const std::string &hostname, bool can_send = true) {
        return call(&MemberService::remove, R"({"hostname": ")" + hostname + "\"}", can_send);
    }

    // Returns the log of the whole test so far. It is not cleared between cases, so a match says
    // that the message was written at some point, not that the latest case wrote it.
    std::string log_text() {
        // Flushes the open stdio output streams, so that log text still buffered there is in the
        // file before it is read through a separate stream.
        fflush(nullptr);
        std::ifstream in(log_path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Returns a copy made under the lock, so the caller can go through it while reply threads add
    // more.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Entry> announced() {
        std::lock_guard lock(mutex_);
        return announced_;
    }
    // Tells a failed lookup from an absent member: a failure is a test failure, absence is the
    // return value. Without a data argument the row goes to a local that is thrown away.
    bool has_member(const std::string &hostname, MemberData *data = nullptr) {
        MemberData local;
        bool found = false;
        EXPECT_TRUE(meta_.member_data(hostname, data ? *data : local, found));
        return found;
    }
    // Writes a member straight to the database, bypassing the service, so nothing is announced. It
    // has no serial number, and it takes one log position: after two calls on an empty database
    // the next entry is (0, 3).
    void store(const std::string &hostname, const std::string &name) {
        Entry entry;
        ASSERT_TRUE(meta_.store_member(hostname, name, nullptr, entry));
    }

    std::optional<test_support::TempDir> tmp_;
    std::string dir_, log_path_, db_path_;
    MetaDb meta_;
    FakeGroup group_;
    std::unique_ptr<MemberService> service_;
    // The daemon's reply to a member list request, as JSON text.
    std::string members_state_ = "[]";
    // Guards events_ and announced_, which links may fill from reply threads. The counters below
    // are atomic and need no lock.
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<Entry> announced_;
    std::atomic<int> log_syncs_{0}, sql_truncations_{0}, log_deletions_{0}, joins_{0};
};

// Has a key but no namespaces, so the service has to build the namespace list itself.
constexpr const char *kInsertPeer = R"({"name": "Two", "hostname": "peer2", "port": 7000,
    "connection_method": "LAN", "resolve_mechanism": "STATIC", "resolved_address": "192.168.1.20", "key": "k1"})";

TEST_F(MemberServiceTest, IdentityIsAskedOnceAndKept) {
    EXPECT_EQ(service_->local_hostname(), "alpha");
    EXPECT_EQ(service_->local_serialno(), "SN-A");
    EXPECT_EQ(service_->local_hostname(), "alpha");
    // Three reads made one request, and it had no payload: the vector holds a single "".
    EXPECT_EQ(group_.payloads("$SYS/member/this"), std::vector<std::string>{""});

    // The meta database learnt who is local: its memberdata row follows
    // the local position.
    store("alpha", "Alpha");
    // Writes the serial number learnt from the daemon to the local member's row, which store()
    // left without one.
    ASSERT_TRUE(service_->store_local_serial());
    Entry entry;
    ASSERT_TRUE(meta_.append_local_entry(kEntrySql, "x", 1, entry));
    MemberData data;
    ASSERT_TRUE(has_member("alpha", &data));
    // store() took (0, 1) and the SQL entry (0, 2); the row moved along with the second.
    EXPECT_EQ(data.position, (Position{0, 2}));
    EXPECT_EQ(data.serialno, "SN-A");
}

TEST_F(MemberServiceTest, IdentityUnansweredReadsEmpty) {
    // The daemon stays silent from here on, so each read on the test's own thread waits out kWait
    // and gets "".
    group_.set_answer([](const std::string &, json_object *) { return std::nullopt; });
    EXPECT_EQ(service_->local_hostname(), "");
    EXPECT_NE(log_text().find("Timed out while waiting to get the local member state\n"), std::string::npos);
    EXPECT_EQ(service_->local_serialno(), "");
    // Without an identity there is no serial number to store.
    EXPECT_FALSE(service_->store_local_serial());

    // The receive worker asks but does not wait.
    const std::size_t asked = group_.payloads("$SYS/member/this").size();
    std::string seen = "unset";
    auto started = std::chrono::steady_clock::now();
    // The mark is set in a thread of its own because the test's thread must stay one that waits. A
    // receive worker that waited here would block the thread that handles the reply.
    std::thread([&] {
        mark_receive_worker();
        seen = service_->local_hostname();
    }).join();
    // Half of kWait is 150 ms: room for starting the thread, yet clearly less than one full wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kWait / 2);
    EXPECT_EQ(seen, "");
    // The earlier timeouts were not remembered as an answer, so the service asked once more.
    EXPECT_EQ(group_.payloads("$SYS/member/this").size(), asked + 1);

    // A reply that comes in later is still who we are.
    group_.deliver("$SYS/member/this", R"({"hostname": "alpha", "serialno": "SN-A"})");
    // The daemon is still silent, so this name can only come from the reply delivered just before.
    EXPECT_EQ(service_->local_hostname(), "alpha");
    EXPECT_EQ(service_->local_serialno(), "SN-A");
}

TEST_F(MemberServiceTest, StatusMergesTheMetaData) {
    // Takes position (0, 1); the store for the peer takes (0, 2).
    store("alpha", "Alpha");
    std::string accented;
    for (int i = 0; i < 40; ++i)
        accented += "\xc3\xa9"; // 80 bytes of two-byte letters
    store("peer", accented);
    bool changed = false;
    // Gives the peer its own position and serial number, which should appear in its status line as
    // log_index 7 and "SN-P".
    ASSERT_TRUE(meta_.update_peer("peer", {0, 7}, "SN-P", changed));
    // Local memberdata and log_state differ: the local position is the
    // one of log_state.
    Entry entry;
    ASSERT_TRUE(meta_.append_local_entry(kEntrySql, "x", 1, entry)); // (0, 3)
    // Puts a wrong position in the row of the local module. The status must still show (0, 3), not
    // (5, 5).
    ASSERT_TRUE(meta_.update_peer("alpha", {5, 5}, "SN-A", changed));
    // The list covers three paths: the local module, whose "NONE" comes out as "UNKNOWN"; a
    // stranger with no row in the meta database, who is left out; and a peer that is offline but
    // still listed.
    members_state_ = R"([
        {"hostname": "alpha", "address": "10.0.0.1", "online": true, "ping": 0, "port": 5000,
         "connection_method": "NONE", "resolve_mechanism": "STATIC", "local": true, "state": 2},
        {"hostname": "stranger", "address": "10.0.0.9", "online": true, "ping": 3, "port": 5000,
         "connection_method": "LAN", "resolve_mechanism": "DNS"},
        {"hostname": "peer", "address": "10.0.0.2", "online": false, "ping": 12, "port": 5001,
         "connection_method": "BROKER", "resolve_mechanism": "KVR-NETWORK-DISCOVERY"}])";
    tul::JsonPtr status = service_->member_status();
    std::string cut;
    // 31 letters take 62 bytes; a 32nd would end at byte 64. The 80-byte name is thus cut at a
    // letter boundary below 64 bytes.
    for (int i = 0; i < 31; ++i)
        cut += "\xc3\xa9"; // 62 bytes: the cut does not split a letter
    // Array order counts in this comparison, so the members must also keep the daemon's order.
    EXPECT_TRUE(same_json(text_of(status.get()),
                          R"([{"hostname": "alpha", "serialno": "SN-A", "name": "Alpha", "address": "10.0.0.1",
             "ping_time": 0, "online": true, "role": 0, "term": 0, "log_index": 3, "port": 5000,
             "connection_method": "UNKNOWN", "resolve_mechanism": "STATIC"},
            {"hostname": "peer", "serialno": "SN-P", "name": ")" +
                              cut + R"(", "address": "10.0.0.2",
             "ping_time": 12, "online": false, "role": 0, "term": 0, "log_index": 7, "port": 5001,
             "connection_method": "BROKER", "resolve_mechanism": "KVR-NETWORK-DISCOVERY"}])"));
}

TEST_F(MemberServiceTest, StatusErrorsGiveAnEmptyList) {
    store("alpha", "Alpha");
    // A nullopt reply leads to the timeout. The last case uses port 70000, above 65535, the
    // highest port number there is, and must be rejected like a missing field.
    struct Case {
        const char *what;
        std::optional<std::string> reply;
        const char *logged;
    } cases[] = {
        {"no answer", std::nullopt, "Timed out while waiting to get the member state\n"},
        {"not a list", R"({"hostname": "alpha"})", "Could not get the grouptalk member state\n"},
        {"member without ping",
         R"([{"hostname": "alpha", "address": "a", "online": true, "port": 1,
              "connection_method": "LAN", "resolve_mechanism": "DNS"}])",
         "Got invalid member object from grouptalk server\n"},
        {"port out of range",
         R"([{"hostname": "alpha", "address": "a", "online": true, "ping": 1, "port": 70000,
              "connection_method": "LAN", "resolve_mechanism": "DNS"}])",
         "Got invalid member object from grouptalk server\n"},
    };
    // The identity is fetched while the daemon still answers, because the answers set below leave
    // that request open.
    EXPECT_EQ(service_->local_hostname(), "alpha");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        group_.set_answer([&](const std::string &topic, json_object *) -> std::optional<FakeGroup::Reply> {
            if (topic == "$SYS/members/state" && c.reply)
                return FakeGroup::Reply{*c.reply};
            return std::nullopt;
        });
        tul::JsonPtr status = service_->member_status();
        EXPECT_EQ(text_of(status.get()), "[]");
        EXPECT_NE(log_text().find(c.logged), std::string::npos);
        // Lets the reply of this case finish before the next one sets its own answer.
        group_.drain();
    }
}

TEST_F(MemberServiceTest, InsertWithoutNamespacesAsksForBothWithTheKey) {
    Call result = insert(kInsertPeer);
    EXPECT_TRUE(result.result);
    EXPECT_TRUE(same_json(result.response.value_or(""), R"({"result": true})"));
    const std::vector<std::string> asked = group_.payloads("$SYS/member/add");
    // ASSERT rather than EXPECT, since the next check reads asked[0].
    ASSERT_EQ(asked.size(), 1u);
    // The single key serves both "****" and "abcd", the namespace from the links. The request's
    // resolved_address goes out as "address", and the member's display name is not sent to the
    // group.
    EXPECT_TRUE(same_json(asked[0], R"({"hostname": "peer2", "port": 7000, "connection_method": "LAN",
        "resolve_mechanism": "STATIC", "address": "192.168.1.20",
        "namespaces": [{"name": "****", "key": "k1"}, {"name": "abcd", "key": "k1"}]})"));

    MemberData data;
    ASSERT_TRUE(has_member("peer2", &data));
    EXPECT_EQ(data.name, "Two");
    EXPECT_EQ(data.serialno, ""); // another module's serial number is not ours to know
    ASSERT_EQ(announced().size(), 1u);
    EXPECT_EQ(announced()[0].type, kEntryMeta);
    // The first entry in an empty database: adding a member costs one log position.
    EXPECT_EQ(announced()[0].at, (Position{0, 1}));
    ASSERT_EQ(events().size(), 1u);
    EXPECT_TRUE(same_json(events()[0], R"({"type": 1, "status": 0, "hostname": "peer2", "is_self": false})"));
    // Adding a peer does not start a log sync; adding the local module does, as
    // InsertingTheLocalModule shows.
    EXPECT_EQ(log_syncs_, 0);
    EXPECT_NE(log_text().find("New member with hostname peer2 was added to grouptalk\n"), std::string::npos);
}

TEST_F(MemberServiceTest, InsertPassesNamespacesThrough) {
    Call result = insert(R"({"name": "Two", "hostname": "peer2", "port": 7000, "connection_method": "BROKER",
        "resolve_mechanism": "DNS", "namespaces": [{"name": "****", "key": "d"}, {"name": "wxyz", "key": "w"}]})");
    EXPECT_TRUE(result.result);
    EXPECT_TRUE(same_json(result.response.value_or(""), R"({"result": true})"));
    const std::vector<std::string> asked = group_.payloads("$SYS/member/add");
    ASSERT_EQ(asked.size(), 1u);
    // The list is passed on as given: "abcd" is not added to it, no key is needed beside it, and
    // an address missing from the request stays missing.
    EXPECT_TRUE(same_json(asked[0], R"({"hostname": "peer2", "port": 7000, "connection_method": "BROKER",
        "resolve_mechanism": "DNS", "namespaces": [{"name": "****", "key": "d"}, {"name": "wxyz", "key": "w"}]})"));
}

TEST_F(MemberServiceTest, InsertingTheLocalModule) {
    Call first = insert(R"({"name": "Me", "hostname": "alpha", "port": 5000, "connection_method": "LAN",
        "resolve_mechanism": "DNS", "key": ""})");
    EXPECT_TRUE(first.result);
    MemberData data;
    ASSERT_TRUE(has_member("alpha", &data));
    // For the local module the service fills in the serial number it learnt from the daemon, which
    // it cannot do for a peer.
    EXPECT_EQ(data.serialno, "SN-A");
    EXPECT_EQ(log_syncs_, 1);
    // Adding itself is founding a group, not joining one.
    EXPECT_EQ(joins_, 0);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_TRUE(same_json(events()[0], R"({"type": 1, "status": 0, "hostname": "alpha", "is_self": true})"));

    // Known already: renamed, the change carries the name alone.
    Call again = insert(R"({"name": "Myself", "hostname": "alpha", "port": 5000, "connection_method": "LAN",
        "resolve_mechanism": "DNS", "key": ""})");
    EXPECT_TRUE(again.result);
    ASSERT_TRUE(has_member("alpha", &data));
    EXPECT_EQ(data.name, "Myself");
    ASSERT_EQ(announced().size(), 2u);
    // The rename made exactly one further entry, after the insert's (0, 1).
    EXPECT_EQ(announced()[1].at, (Position{0, 2}));
    // Still a single row, and the serial number survived the rename.
    EXPECT_EQ(sqlite_cli(db_path_, "SELECT hostname, name, serialno FROM member;"), "alpha|Myself|SN-A\n");
}

TEST_F(MemberServiceTest, InsertOutcomeFollowsTheReply) {
    // Only an explicit false counts as a refusal, so a reply without the result key adds the
    // member. A refusal is reported as an event with status 1 even when it names no host. Silence
    // brings no event, because no reply was handled.
    struct Case {
        const char *what;
        std::optional<std::string> reply;
        bool result;
        int event_status; // -1: no event
    } cases[] = {
        {"refused", R"({"result": false, "hostname": "peer2"})", false, 1},
        {"refused, malformed", R"({"result": false, "hostname": ""})", false, 1},
        {"no result key", R"({"hostname": "peer2"})", true, 0},
        {"no answer", std::nullopt, false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Entry entry;
        // Starts the case without peer2, including the first time, when there is nothing to
        // delete. It goes past the service, so it announces nothing and the counts taken next are
        // not disturbed.
        ASSERT_TRUE(meta_.delete_member("peer2", entry));
        const std::size_t events_before = events().size(), announced_before = announced().size();
        group_.set_answer([&](const std::string &topic, json_object *payload) -> std::optional<FakeGroup::Reply> {
            // Only the add reply is scripted; identity requests still get the usual answer.
            if (topic == "$SYS/member/add")
                return c.reply ? std::optional(FakeGroup::Reply{*c.reply}) : std::nullopt;
            return daemon(topic, payload);
        });
        Call result = insert(kInsertPeer);
        EXPECT_TRUE(result.result); // the response was sent
        EXPECT_TRUE(same_json(result.response.value_or(""), c.result ? R"({"result": true})" : R"({"result": false})"));
        EXPECT_EQ(has_member("peer2"), c.result);
        EXPECT_EQ(announced().size(), announced_before + (c.result ? 1 : 0));
        const std::vector<std::string> now = events();
        // A timeout produces no event at all, not even a failed one.
        if (c.event_status < 0) {
            EXPECT_EQ(now.size(), events_before);
        } else {
            ASSERT_EQ(now.size(), events_before + 1);
            json_object *status = nullptr;
            tul::JsonPtr event = parse(now.back());
            ASSERT_TRUE(json_object_object_get_ex(event.get(), "status", &status));
            EXPECT_EQ(json_object_get_int(status), c.event_status);
        }
    }
    EXPECT_NE(log_text().find("Grouptalk signalled failed member add\n"), std::string::npos);
    EXPECT_NE(log_text().find("Timed out while waiting to get the member add response\n"), std::string::npos);
}

TEST_F(MemberServiceTest, MalformedRequestsCloseTheConnection) {
    // One thing is wrong per request: a missing field, a port given as a string, namespaces that
    // are not an array, an entry without a key, or a payload that is not an object. Namespaces are
    // counted from 0 in the log, so the bad second entry is "namespace 1".
    const char *inserts[] = {
        R"({"hostname": "p", "port": 1, "connection_method": "LAN", "resolve_mechanism": "DNS", "key": ""})",
        R"({"name": "P", "port": 1, "connection_method": "LAN", "resolve_mechanism": "DNS", "key": ""})",
        R"({"name": "P", "hostname": "p", "connection_method": "LAN", "resolve_mechanism": "DNS", "key": ""})",
        R"({"name": "P", "hostname": "p", "port": "1", "connection_method": "LAN", "resolve_mechanism": "DNS", "key": ""})",
        R"({"name": "P", "hostname": "p", "port": 1, "resolve_mechanism": "DNS", "key": ""})",
        R"({"name": "P", "hostname": "p", "port": 1, "connection_method": "LAN", "key": ""})",
        R"({"name": "P", "hostname": "p", "port": 1, "connection_method": "LAN", "resolve_mechanism": "DNS"})",
        R"({"name": "P", "hostname": "p", "port": 1, "connection_method": "LAN", "resolve_mechanism": "DNS",
            "namespaces": {"name": "****", "key": ""}})",
        R"({"name": "P", "hostname": "p", "port": 1, "connection_method": "LAN", "resolve_mechanism": "DNS",
            "namespaces": [{"name": "****", "key": ""}, {"name": "wxyz"}]})",
        "[]",
    };
    for (const char *text : inserts) {
        SCOPED_TRACE(text);
        Call result = insert(text);
        EXPECT_FALSE(result.result);
        // No response at all, not a false one: the false return value alone tells the caller to
        // close the connection.
        EXPECT_FALSE(result.response);
    }
    // Requests are checked before anything is published, so no half-valid member reached the
    // group.
    EXPECT_TRUE(group_.payloads("$SYS/member/add").empty());
    // The last one has a number for a host name, which is treated like a missing one.
    const char *updates[] = {R"({"hostname": "p"})", R"({"name": "P"})", R"({"hostname": 1, "name": "P"})"};
    for (const char *text : updates) {
        SCOPED_TRACE(text);
        Call result = call(&MemberService::update, text);
        EXPECT_FALSE(result.result);
        EXPECT_FALSE(result.response);
    }
    Call result = call(&MemberService::remove, R"({"name": "p"})");
    EXPECT_FALSE(result.result);
    EXPECT_FALSE(result.response);
    const std::string log = log_text();
    for (const char *message :
         {"Missing parameter in member insert request\n", "The namespaces parameter must be an array\n",
          "Missing name or key in namespace 1\n", "Missing parameter in member update request\n",
          "Missing hostname in member delete request\n"})
        EXPECT_NE(log.find(message), std::string::npos) << message;
}

TEST_F(MemberServiceTest, ALateReplyIsNotTheNextRequestsAnswer) {
    // The first request's answer comes after it gave up: either in the
    // middle of the next request of the same kind, or between the two.
    struct Case {
        // The second case uses the same host twice. Matching by name alone would then let the
        // first reply answer the second request, so it matters that the reply has already been
        // dropped by then.
        const char *what;
        const char *first, *second;
        bool wait_between;
        bool named; // the late reply names its host
    } cases[] = {
        {"arrives during the next request", "late1", "next1", false, true},
        {"arrives between requests", "late2", "late2", true, true},
        {"names no host, during the next request", "late3", "next3", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Counts the add requests of this case. Only the first gets a reply, so a success seen by
        // the second could only be the first one's.
        int asked = 0;
        group_.set_answer([&](const std::string &topic, json_object *payload) -> std::optional<FakeGroup::Reply> {
            if (topic != "$SYS/member/add")
                return daemon(topic, payload);
            if (asked++ > 0)
                return std::nullopt;
            // Sent at 450 ms, when the first request has given up after 300 ms. Without a host
            // name, the service cannot tell from the reply itself which request it belongs to.
            return FakeGroup::Reply{c.named ? R"({"result": true, "hostname": ")" + hostname_in(payload) + "\"}"
                                            : std::string(R"({"result": true})"),
                                    kWait + kWait / 2};
        });
        // Calls the service directly instead of through insert(), whose drain() would wait for the
        // late reply before the second request could start.
        auto request = [&](const char *hostname) {
            tul::JsonPtr payload = parse(R"({"name": "N", "hostname": ")" + std::string(hostname) +
                                         R"(", "port": 1, "connection_method": "LAN", "resolve_mechanism": "DNS",
                                         "key": ""})");
            std::string response;
            service_->insert(payload.get(), [&](json_object *answer) {
                response = text_of(answer);
                return true;
            });
            return response;
        };
        EXPECT_TRUE(same_json(request(c.first), R"({"result": false})"));
        // Lets the reply arrive while no request is waiting; otherwise it lands during the second
        // one.
        if (c.wait_between)
            group_.drain();
        EXPECT_TRUE(same_json(request(c.second), R"({"result": false})"));
        group_.drain();
        // The late reply says true, yet the member must not be stored: the client has already been
        // told false.
        EXPECT_FALSE(has_member(c.first));
        EXPECT_FALSE(has_member(c.second));
        if (c.named) {
            EXPECT_NE(log_text().find("Member add reply for '" + std::string(c.first) +
                                      "' answers no waiting request\n"),
                      std::string::npos);
        }
    }
    // The messaging daemon settles an add or a delete within 16 s.
    EXPECT_EQ(MemberLinks{}.add_wait, std::chrono::seconds(25));
    EXPECT_EQ(MemberLinks{}.del_wait, std::chrono::seconds(25));

    // The same for the member list, whose replies name no host.
    store("alpha", "Alpha");
    // Asked now because the answer below replies only to the member list and would leave an
    // identity request unanswered.
    EXPECT_EQ(service_->local_hostname(), "alpha");
    int asked = 0;
    group_.set_answer([&](const std::string &topic, json_object *) -> std::optional<FakeGroup::Reply> {
        if (topic != "$SYS/members/state" || asked++ > 0)
            return std::nullopt;
        return FakeGroup::Reply{R"([{"hostname": "alpha", "address": "a", "online": true, "ping": 1, "port": 1,
            "connection_method": "LAN", "resolve_mechanism": "DNS"}])",
                                kWait + kWait / 2};
    });
    EXPECT_EQ(text_of(service_->member_status().get()), "[]");
    group_.drain();
    // This request gets no reply. The late list names "alpha", which is stored, so using it would
    // show up here as a list that is not empty.
    EXPECT_EQ(text_of(service_->member_status().get()), "[]");
}

TEST_F(MemberServiceTest, CommittedChangesAreAnnouncedWhenTheResponseIsLost) {
    store("peer", "Peer");
    // The cases are functions, so the requests run one after the other in the loop, on the state
    // left by the one before.
    struct Case {
        const char *what;
        std::function<Call()> run;
    } cases[] = {
        {"insert", [&] { return insert(kInsertPeer, false); }},
        {"update", [&] { return call(&MemberService::update, R"({"hostname": "peer", "name": "Renamed"})", false); }},
        {"remove", [&] { return remove("peer", false); }},
    };
    std::size_t expected = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Call result = c.run();
        // False because the response could not be delivered, although it was built and the change
        // was committed.
        EXPECT_FALSE(result.result);
        EXPECT_TRUE(result.response);
        // One more announcement per case. Without it the database would hold a change that nobody
        // else had been told about.
        ASSERT_EQ(announced().size(), ++expected);
    }
    // The insert left peer2, and the rename and removal of "peer" both took effect.
    EXPECT_EQ(sqlite_cli(db_path_, "SELECT hostname, name FROM member ORDER BY hostname;"), "peer2|Two\n");
}

TEST_F(MemberServiceTest, UpdateRenames) {
    store("peer", "Peer");
    Call result = call(&MemberService::update, R"({"hostname": "peer", "name": "Renamed"})");
    EXPECT_TRUE(result.result);
    EXPECT_TRUE(same_json(result.response.value_or(""), R"({"result": true})"));
    ASSERT_EQ(announced().size(), 1u);
    MemberData data;
    ASSERT_TRUE(has_member("peer", &data));
    EXPECT_EQ(data.name, "Renamed");
    // Nothing changed, nothing announced.
    result = call(&MemberService::update, R"({"hostname": "nobody", "name": "X"})");
    // Renaming an unknown host is answered with success, but it makes no entry and announces
    // nothing.
    EXPECT_TRUE(same_json(result.response.value_or(""), R"({"result": true})"));
    EXPECT_EQ(announced().size(), 1u);
}

TEST_F(MemberServiceTest, DeleteAsksTheGroupFirstExceptForTheLocalModule) {
    store("alpha", "Alpha");
    store("peer", "Peer");
    EXPECT_EQ(service_->local_hostname(), "alpha");
    // What had already happened at the moment the delete request was published.
    struct Seen {
        bool member_present = false;
        bool responded = false;
        std::size_t announced = 0;
    };
    // For a peer the group is asked while the row is still there and nothing has been sent. For
    // the local module the row is gone, the response is out and the entry is announced before the
    // request is made.
    struct Case {
        const char *hostname;
        Seen at_request;
    } cases[] = {
        {"peer", {true, false, 0}},
        {"alpha", {false, true, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hostname);
        Seen seen;
        bool responded = false;
        const std::size_t before = announced().size();
        // Runs on the publishing thread, inside remove(), and so captures the order of its steps.
        // It may query the database and announced(), since FakeGroup holds no lock while it calls
        // an answer.
        group_.set_answer([&](const std::string &topic, json_object *payload) {
            if (topic == "$SYS/member/del") {
                seen.member_present = has_member(c.hostname);
                seen.responded = responded;
                seen.announced = announced().size() - before;
            }
            return daemon(topic, payload);
        });
        // Not done through the fixture's remove(), because the responded flag has to be set at the
        // moment the response is sent.
        tul::JsonPtr payload = parse(R"({"hostname": ")" + std::string(c.hostname) + "\"}");
        std::optional<std::string> response;
        EXPECT_TRUE(service_->remove(payload.get(), [&](json_object *answer) {
            response = text_of(answer);
            responded = true;
            return true;
        }));
        group_.drain();
        EXPECT_EQ(group_.payloads("$SYS/member/del").back(), R"({"hostname":")" + std::string(c.hostname) + "\"}");
        EXPECT_EQ(seen.member_present, c.at_request.member_present);
        EXPECT_EQ(seen.responded, c.at_request.responded);
        EXPECT_EQ(seen.announced, c.at_request.announced);
        // A response without payload was sent; nullopt would mean that there was none.
        EXPECT_EQ(response, std::optional<std::string>(""));
        EXPECT_FALSE(has_member(c.hostname));
        // Still one announcement after the reply was handled, so the reply does not announce the
        // removal a second time.
        EXPECT_EQ(announced().size(), before + 1);
        EXPECT_TRUE(same_json(events().back(), R"({"type": 2, "status": 0, "hostname": ")" +
                                                   std::string(c.hostname) + R"(", "is_self": )" +
                                                   (std::string(c.hostname) == "alpha" ? "true" : "false") + "}"));
    }
    EXPECT_NE(log_text().find("Member with hostname peer was removed from grouptalk\n"), std::string::npos);
}

TEST_F(MemberServiceTest, DeleteThatTheGroupDoesNotConfirmKeepsTheMember) {
    store("peer", "Peer");
    EXPECT_EQ(service_->local_hostname(), "alpha");
    // Both cases use the same member, which works because neither of them may remove it.
    struct Case {
        const char *what;
        std::optional<std::string> reply;
    } cases[] = {
        {"no answer", std::nullopt},
        {"refused", R"({"result": false, "hostname": "peer"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        group_.set_answer([&](const std::string &topic, json_object *) -> std::optional<FakeGroup::Reply> {
            if (topic == "$SYS/member/del" && c.reply)
                return FakeGroup::Reply{*c.reply};
            return std::nullopt;
        });
        Call result = remove("peer");
        EXPECT_FALSE(result.result);
        // A timeout and a refusal both end without a response, unlike an insert, which answers
        // false.
        EXPECT_FALSE(result.response);
        EXPECT_TRUE(has_member("peer"));
        // Nothing was committed, so there is nothing to tell the other modules.
        EXPECT_TRUE(announced().empty());
    }
    EXPECT_NE(log_text().find("Could not delete the member from the grouptalk group\n"), std::string::npos);
    EXPECT_NE(log_text().find("Timed out while waiting to get the member delete response\n"), std::string::npos);
}

TEST_F(MemberServiceTest, ResetAfterDeletingTheLocalModule) {
    // In the refused case the row is already gone, since the local module is deleted before the
    // group is asked. The refusal then only prevents the reset and the event.
    struct Case {
        const char *what;
        bool reset_flag;
        const char *hostname;
        bool refused;
        bool resets;
    } cases[] = {
        {"local, flag set", true, "alpha", false, true},
        {"local, flag not set", false, "alpha", false, false},
        {"another member", true, "peer", false, false},
        {"local, removal refused", true, "alpha", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The reset flag is given when the service is built, so a case needs a service of its own.
        make_service(c.reset_flag);
        sql_truncations_ = log_deletions_ = 0;
        // Starts the log at (0, 0). The three stores bring it to 3 and the deletion to 4, which is
        // the "1|0|4" expected below; a reset brings it back to "1|0|0" with no members.
        ASSERT_TRUE(meta_.reset());
        store("alpha", "Alpha");
        store("peer", "Peer");
        store("other", "Other");
        group_.set_answer([&](const std::string &topic, json_object *payload) -> std::optional<FakeGroup::Reply> {
            if (topic == "$SYS/member/del" && c.refused)
                return FakeGroup::Reply{R"({"result": false, "hostname": ")" + hostname_in(payload) + "\"}"};
            return daemon(topic, payload);
        });
        const std::size_t events_before = events().size();
        // The result is ignored, because the cases are told apart by what is left behind.
        remove(c.hostname);
        EXPECT_EQ(sql_truncations_, c.resets ? 1 : 0);
        EXPECT_EQ(log_deletions_, c.resets ? 1 : 0);
        EXPECT_EQ(sqlite_cli(db_path_, "SELECT count(*) FROM member;"), c.resets ? "0\n" : "2\n");
        EXPECT_EQ(sqlite_cli(db_path_, "SELECT id, term, log_index FROM log_state;"),
                  c.resets ? "1|0|0\n" : "1|0|4\n");
        EXPECT_EQ(events().size(), events_before + (c.refused ? 0 : 1));
    }
    const std::string log = log_text();
    for (const char *message : {"Resetting complete after deletition\n", "SQL database is cleared\n",
                                "Log database is cleared\n", "Meta database is cleared\n"})
        EXPECT_NE(log.find(message), std::string::npos) << message;
}

TEST_F(MemberServiceTest, RemovalReplyWithoutHostIsNotTheLocalModule) {
    // While the local host name is still unknown an unnamed removal must
    // not be taken for our own.
    make_service(true);
    // Keeps the identity unknown, so the local host name reads "" just like the name in the reply.
    group_.set_answer([](const std::string &, json_object *) { return std::nullopt; });
    store("other", "Other");
    std::thread([&] {
        mark_receive_worker();
        // An empty host name is accepted in a removal reply, while an add reply without the key is
        // turned down on the next line.
        EXPECT_TRUE(service_->on_member_del(parse(R"({"result": true, "hostname": ""})").get()));
        EXPECT_FALSE(service_->on_member_add(parse(R"({"result": true})").get()));
    }).join();
    // The reset flag is on, so mistaking the reply for the local module's removal would clear the
    // SQL database and the stored member.
    EXPECT_EQ(sql_truncations_, 0);
    EXPECT_EQ(sqlite_cli(db_path_, "SELECT count(*) FROM member;"), "1\n");
    ASSERT_EQ(events().size(), 1u);
    // The only event comes from the removal; the rejected add reply broadcast none.
    EXPECT_TRUE(same_json(events()[0], R"({"type": 2, "status": 0, "hostname": "", "is_self": false})"));
    EXPECT_NE(log_text().find("Missing hostname parameter in member add result\n"), std::string::npos);
}

TEST_F(MemberServiceTest, ProvisionedAsksForALogSync) {
    EXPECT_EQ(service_->local_hostname(), "alpha");
    std::thread([&] {
        mark_receive_worker();
        // The handler accepts a null payload and takes the host name for its event from the
        // identity fetched above.
        EXPECT_TRUE(service_->on_provisioned(nullptr));
    }).join();
    EXPECT_EQ(log_syncs_, 1);
    EXPECT_EQ(joins_, 1);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_TRUE(same_json(events()[0], R"({"type": 1, "status": 0, "hostname": "alpha", "is_self": true})"));
    EXPECT_NE(log_text().find("This module is now provisoned and ready to sync\n"), std::string::npos);
}

TEST_F(MemberServiceTest, BeingAddedByAnotherModuleIsJoining) {
    EXPECT_EQ(service_->local_hostname(), "alpha");
    std::thread([&] {
        mark_receive_worker();
        // Nobody here asked: another module added us.
        EXPECT_TRUE(service_->on_member_add(parse(R"({"result": true, "hostname": "alpha"})").get()));
        EXPECT_TRUE(service_->on_member_add(parse(R"({"result": false, "hostname": "alpha"})").get()));
        EXPECT_TRUE(service_->on_member_add(parse(R"({"result": true, "hostname": "peer9"})").get()));
    }).join();
    // Only the first reply counts: the second is a refusal and the third is about another module.
    EXPECT_EQ(joins_, 1);

    // Our own request for ourselves, answered too late, is no join.
    group_.set_answer([&](const std::string &topic, json_object *payload) -> std::optional<FakeGroup::Reply> {
        // The reply comes at 450 ms, after the insert gave up at 300 ms, and is handled while
        // call() drains, so its effect is visible below.
        if (topic == "$SYS/member/add")
            return FakeGroup::Reply{R"({"result": true, "hostname": "alpha"})", kWait + kWait / 2};
        return daemon(topic, payload);
    });
    Call late = insert(R"({"name": "Me", "hostname": "alpha", "port": 5000, "connection_method": "LAN",
        "resolve_mechanism": "DNS", "key": ""})");
    EXPECT_TRUE(same_json(late.response.value_or(""), R"({"result": false})"));
    // Still the one join from before: a reply to the module's own request is recognised even after
    // that request has timed out.
    EXPECT_EQ(joins_, 1);
}

} // namespace
} // namespace distridb::test
