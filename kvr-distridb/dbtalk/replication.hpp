#pragma once

// The replication log on the DBTALK topics: announcing local entries,
// heartbeats, and applying the entries of peers.
#include "db/log_position.hpp"
#include "dbtalk/connection.hpp"

#include <libtul/handles.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace distridb {

class SqlDb;
class MetaDb;
class FullSync;

struct ReplicationLinks {
    std::string grouptalk_namespace, sync_group;
    // Queues a publication; the callee does not take the reference.
    std::function<bool(const std::string &topic, json_object *payload)> publish;
    // Never wait on the receive worker; "" while unknown.
    std::function<std::string()> local_hostname;
    std::function<std::string()> local_serialno;
    std::function<bool(json_object *event)> broadcast_meta;
    // An SQL database event for the change set, to every MDBP client.
    std::function<bool(const void *bytes, int size)> broadcast_sql;
    std::chrono::milliseconds heartbeat_period{2500};
    // Steady clock unless set (tests).
    std::function<std::chrono::steady_clock::time_point()> now;
};

class Replication {
  public:
    Replication(SqlDb &sql, MetaDb &meta, FullSync &full_sync, ReplicationLinks links);
    ~Replication();
    Replication(const Replication &) = delete;
    // The links of a part built before the parts it reaches; before
    // anything runs.
    void link(ReplicationLinks links) { links_ = std::move(links); }
    Replication &operator=(const Replication &) = delete;

    // "/<namespace>/<group>/<suffix>"
    std::string topic(const char *suffix) const;

    // Sends an entry recorded in the local log to the peers and, unless
    // the caller tells them itself, the local clients about the new
    // position. Kept until every peer confirmed it, unless the caller
    // kept it already (noted).
    bool announce(const Entry &entry, bool tell_clients = true, bool noted = false);
    // Keeps a local entry until every peer confirmed it. Called where the
    // entry is recorded, under the SQL lock: a copy installed before the
    // entry is announced would otherwise wipe it without re-applying it.
    void note_local(const Entry &entry);
    // The local position to the local clients (a meta event), once for
    // entries announced together.
    void tell_position(Position position);
    // That meta event, for a caller that sends it with frames of its own.
    tul::JsonPtr local_position_event(Position position) const;
    // Topic "raft-append-entries"; runs on the receive worker.
    bool on_append_entries(json_object *message);

    // "raft-append-entries", its handler wrapped by wrap (the sender is
    // noted as heard).
    Connection::Topic append_topic(const std::function<Connection::Handler(Connection::Handler)> &wrap);

    bool start_heartbeat();
    void stop_heartbeat();
    // One heartbeat now (the heartbeat thread, and tests).
    bool send_heartbeat();

  private:
    // How long a peer has been seen ahead of us by its empty messages.
    struct AheadStreak {
        int count = 0;
        std::chrono::steady_clock::time_point since;
    };
    // Heartbeats in a row whose digest differed from ours.
    struct DigestStreak {
        int count = 0;
    };

    std::chrono::steady_clock::time_point now() const;
    bool publish_append(Position leader, Position prev, json_object *entries, const std::string *digest = nullptr,
                        const std::string *confirms = nullptr);
    bool apply_entries(json_object *entries, bool theirs_win);
    void check_behind(const std::string &sender, Position local, Position leader, bool is_heartbeat);
    void check_digest(const std::string &sender, Position leader, Position prev, const std::string &digest);
    bool broadcast_position(const std::string &hostname, Position position);
    void heartbeat_loop();

    SqlDb &sql_;
    MetaDb &meta_;
    FullSync &full_sync_;
    ReplicationLinks links_;
    // Receive worker only.
    std::map<std::string, AheadStreak> ahead_;
    std::map<std::string, DigestStreak> differs_;
    std::mutex last_mutex_;
    std::chrono::steady_clock::time_point last_append_{};
    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
    std::thread heartbeat_;
};

// The meta event object of type 0 for a member's position.
tul::JsonPtr position_event(const std::string &hostname, Position position);

} // namespace distridb
