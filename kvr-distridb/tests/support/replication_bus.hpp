/*
 * Simulates a group of daemons in one process, each with real databases. A module publishes to the
 * bus, which only queues the message as text; pump() later hands it to the other modules, whose
 * handlers may publish again, until the queue is empty. Tests steer this by dropping or holding
 * single links, by moving the clock, and by looking at what was sent. After the traffic has
 * settled they compare rows, positions and digests.
 */
#pragma once

// Modules with real SQL and meta databases, their replication and full
// copies, joined by a bus that plays the group messaging daemon: it hands
// each publication to every other module in order, and can drop or hold
// back what one link carries. Handlers run on the thread that pumps.
#include "db/content_digest.hpp"
#include "db/meta_db.hpp"
#include "db/sql_db.hpp"
#include "dbtalk/full_sync.hpp"
#include "dbtalk/replication.hpp"

#include "db_fixture.hpp"

#include <libtul/log.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace distridb::test {

// The text is the JSON payload in plain form, or empty when there was no payload.
struct BusMessage {
    std::string from, topic, text;
};

struct Module;
using Link = std::pair<std::string, std::string>; // (from, to)

struct Bus {
    std::mutex mutex; // publishers on other threads (the stress test)
    // Not owned. The list must be cleared before the modules are destroyed, as reset_modules does.
    std::vector<Module *> modules;
    std::deque<BusMessage> queue;
    std::vector<BusMessage> sent;
    std::set<Link> drop, hold;
    std::map<Link, std::deque<BusMessage>> held;
    // Publications go here instead while set (a copy taken by the test).
    std::vector<std::string> *capture = nullptr;
    // Moves only through advance(), so timeouts in modules that use it happen when the test says
    // so and not by real time.
    std::chrono::steady_clock::time_point now{};

    // Nothing is delivered here, so a handler can publish from inside a delivery without calling
    // into other modules.
    void publish(const std::string &from, const std::string &topic, json_object *payload) {
        std::lock_guard lock(mutex);
        BusMessage m{from, topic, payload ? json_object_to_json_string_ext(payload, JSON_C_TO_STRING_PLAIN) : ""};
        // Captured messages reach neither sent nor the queue, so they are not counted and no
        // module receives them.
        if (capture) {
            capture->push_back(m.text);
            return;
        }
        sent.push_back(m);
        queue.push_back(std::move(m));
    }
    // The message is moved out under the lock and delivered after it is released. Handlers
    // publish, which takes the same mutex, and it is not recursive.
    bool next(BusMessage &m) {
        std::lock_guard lock(mutex);
        if (queue.empty())
            return false;
        m = std::move(queue.front());
        queue.pop_front();
        return true;
    }
    // False when the traffic has not died down within the limit.
    bool pump(std::size_t limit = 2000);
    // The hold is lifted first, or pump would put the messages back. They join the end of the
    // queue in their old order, behind whatever is already waiting, and are not entered in sent
    // again.
    void release(const Link &link) {
        hold.erase(link);
        auto at = held.find(link);
        if (at == held.end())
            return;
        for (BusMessage &m : at->second)
            queue.push_back(std::move(m));
        held.erase(at);
    }
    void advance(std::chrono::steady_clock::duration step) { now += step; }
    // The suffix must be the whole last part of the topic: "fulldb" does not find a topic that
    // ends in "/sync-fulldb". Publications are listed once each, even when a link dropped them.
    std::vector<BusMessage> sent_on(const std::string &suffix) {
        std::lock_guard lock(mutex);
        std::vector<BusMessage> found;
        for (const BusMessage &m : sent)
            if (m.topic.size() >= suffix.size() && m.topic.compare(m.topic.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                m.topic[m.topic.size() - suffix.size() - 1] == '/')
                found.push_back(m);
        return found;
    }
    std::size_t count(const std::string &suffix) { return sent_on(suffix).size(); }
};

// One simulated daemon: both databases, the full copy and the replication, wired to the bus
// through callbacks. The base links let a test set its own options; the group, the callbacks and
// the flag path are then filled in over them.
struct Module {
    Module(Bus &bus_, const std::string &dir, std::string name_, const FullSyncLinks &base, bool use_bus_clock)
        : bus(bus_), name(std::move(name_)) {
        const std::string home = dir + "/" + name;
        std::filesystem::create_directories(home);
        sql_path = home + "/" + SqlDb::kFileName;
        meta_path = home + "/" + MetaDb::kFileName;
        join_flag = home + "/" + FullSync::kJoinFlagFile;
        // Failures are only recorded here, because the ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(sql.open(sql_path));
        EXPECT_TRUE(meta.open(meta_path));
        sql.set_temp_dir(home);
        meta.set_temp_dir(home);
        meta.set_local_hostname(name);
        EXPECT_TRUE(exec(sql, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, badge TEXT);"));

        // Reports success even for a link that drops the message, so the sender does not learn of
        // the loss.
        auto publish = [this](const std::string &topic, json_object *payload) {
            bus.publish(name, topic, payload);
            return true;
        };
        auto clock = [this] { return bus.now; };
        FullSyncLinks links = base;
        links.grouptalk_namespace = "ns";
        links.sync_group = "grp";
        links.publish = publish;
        links.local_hostname = [this] { return name; };
        links.broadcast_meta = [this](json_object *event) {
            json_object *type = nullptr;
            if (json_object_object_get_ex(event, "type", &type) && json_object_get_int(type) == 3)
                ++type3_events;
            return true;
        };
        links.request_log_sync = [this] { ++log_syncs; };
        // Replication is built after the full copy and needs a reference to it, so this callback
        // looks the pointer up when it is called. It must not run before the constructor has
        // finished.
        links.announce = [this](const Entry &entry) { return replication->announce(entry, true, true); };
        if (use_bus_clock)
            links.now = clock;
        links.join_flag_path = join_flag;
        sync = std::make_unique<FullSync>(sql, meta, std::move(links));

        ReplicationLinks replication_links;
        replication_links.grouptalk_namespace = "ns";
        replication_links.sync_group = "grp";
        replication_links.publish = publish;
        replication_links.local_hostname = [this] { return name; };
        replication_links.local_serialno = [] { return std::string("serial"); };
        replication_links.broadcast_meta = [](json_object *) { return true; };
        replication_links.broadcast_sql = [](const void *, int) { return true; };
        // With the bus clock, time stands still until the test advances it. With the real clock, a
        // period of 50 ms keeps the test from waiting long for heartbeats.
        if (use_bus_clock)
            replication_links.now = clock;
        else
            replication_links.heartbeat_period = std::chrono::milliseconds(50);
        replication = std::make_unique<Replication>(sql, meta, *sync, std::move(replication_links));
    }
    // Takes things down in reverse: replication refers to the full copy, and both refer to the
    // databases.
    ~Module() {
        replication.reset();
        sync.reset();
        sql.close();
        meta.close();
    }

    bool deliver(const BusMessage &m) {
        // Each receiver parses the text anew, so modules never share a JSON object.
        tul::JsonPtr payload(json_tokener_parse(m.text.c_str()));
        if (m.topic == replication->topic("raft-append-entries"))
            return replication->on_append_entries(payload.get());
        if (m.topic == sync->topic("sync-request-fulldb"))
            return sync->on_request(payload.get());
        if (m.topic == sync->topic("sync-fulldb"))
            return sync->on_copy(payload.get());
        ADD_FAILURE() << "unknown topic " << m.topic;
        return false;
    }

    // A client transaction as the MDBP handler runs it.
    bool write(const std::string &statement) {
        Statements statements;
        statements.add(statement);
        mdbp_transaction transaction = statements.transaction();
        Changeset changes;
        Entry entry;
        bool recorded = true;
        // The callback stores the change set as a local entry in the meta database and fills in
        // entry, which is announced once the transaction has returned.
        const bool ok = sql.run_transaction(transaction, &changes, [&](const void *bytes, int size) {
            recorded = meta.append_local_entry(kEntrySql, bytes, size, entry);
        });
        // An empty change set is a success with nothing to send; entry is not announced then.
        return ok && recorded && (changes.empty() || replication->announce(entry));
    }

    std::string rows() const { return sqlite_cli(sql_path, "SELECT id, name, badge FROM users ORDER BY id;"); }
    Position position() {
        Position at;
        EXPECT_TRUE(meta.local_position(at));
        return at;
    }
    std::string digest() {
        std::uint64_t value = 0;
        EXPECT_TRUE(sql.digest(value));
        return digest_text(value);
    }
    // What this module sends when asked for its copy, kept off the bus.
    std::vector<std::string> copy_parts() {
        std::vector<std::string> out;
        {
            // The lock covers just the switch. It must be free again before on_request, because
            // publishing the parts takes it too.
            std::lock_guard lock(bus.mutex);
            bus.capture = &out;
        }
        tul::JsonPtr ask(json_object_new_object());
        // The request names this module itself as the one to send its copy.
        json_object_object_add(ask.get(), "hostname", json_object_new_string(name.c_str()));
        EXPECT_TRUE(sync->on_request(ask.get()));
        {
            std::lock_guard lock(bus.mutex);
            bus.capture = nullptr;
        }
        // Kept so that a test can later compare a receiver with the state at the time of the copy,
        // even if this module has moved on.
        digest_at_copy = digest();
        return out;
    }
    // For tests whose data fits in one part; more than one, or none, fails the test.
    std::string copy_text() {
        std::vector<std::string> parts = copy_parts();
        EXPECT_EQ(parts.size(), 1u);
        return parts.empty() ? std::string() : parts[0];
    }

    Bus &bus;
    std::string name, sql_path, meta_path, join_flag;
    SqlDb sql;
    MetaDb meta;
    std::unique_ptr<FullSync> sync;
    std::unique_ptr<Replication> replication;
    int type3_events = 0, log_syncs = 0;
    std::string digest_at_copy;
};

// Defined down here because it needs the complete Module type.
inline bool Bus::pump(std::size_t limit) {
    BusMessage m;
    for (std::size_t delivered = 0; next(m); ++delivered) {
        // With a limit of 2, two messages are handed out and a third one still waiting gives
        // false. This ends exchanges that would otherwise go on forever.
        if (delivered == limit)
            return false;
        for (Module *module : modules) {
            // The sender does not get its own message back. Drop is tested before hold, so a link
            // in both sets loses its messages.
            if (module->name == m.from || drop.count({m.from, module->name}))
                continue;
            if (hold.count({m.from, module->name})) {
                held[{m.from, module->name}].push_back(m);
                continue;
            }
            // A handler that refuses a message fails the test, but the other modules still get
            // theirs.
            EXPECT_TRUE(module->deliver(m)) << module->name << " on " << m.topic;
        }
    }
    return true;
}

class BusTest : public ModulesOnABus<Module, Bus> {
  protected:
    void reset_modules(const std::vector<std::string> &names, const FullSyncLinks &base = {},
                       bool use_bus_clock = true) {
        // The raw pointers go before the modules they point to. The queue and the link rules are
        // cleared after that, while the clock keeps its value.
        bus_.modules.clear();
        modules_.clear();
        bus_.queue.clear();
        bus_.sent.clear();
        bus_.drop.clear();
        bus_.hold.clear();
        bus_.held.clear();
        for (const std::string &name : names) {
            // Removes what an earlier module of the same name left, so the new one starts with
            // empty databases.
            std::filesystem::remove_all(dir_ + "/" + name);
            modules_.push_back(std::make_unique<Module>(bus_, dir_, name, base, use_bus_clock));
            bus_.modules.push_back(modules_.back().get());
        }
    }
    Module &module(std::size_t i) { return *modules_[i]; }
    // All modules send first and delivery comes afterwards, so the heartbeats cross each other and
    // the replies are handled in the same pump.
    void heartbeats() {
        for (auto &m : modules_)
            EXPECT_TRUE(m->replication->send_heartbeat());
        EXPECT_TRUE(bus_.pump());
    }
    // Compares the SQL databases only; the meta databases are left out.
    std::string sqldiff(const Module &a, const Module &b) {
        return run("/usr/bin/sqldiff " + shell_quoted(a.sql_path) + " " + shell_quoted(b.sql_path) + " 2>&1");
    }
};

} // namespace distridb::test
