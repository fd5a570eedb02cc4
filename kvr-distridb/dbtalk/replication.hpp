#pragma once

// The replication log on the DBTALK topics: announcing local entries,
// heartbeats, and applying the entries of peers.
#include "db/log_position.hpp"

#include <libtul/handles.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace distridb {

class SqlDb;
class MetaDb;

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
};

class Replication {
  public:
    Replication(SqlDb &sql, MetaDb &meta, ReplicationLinks links);
    ~Replication();
    Replication(const Replication &) = delete;
    Replication &operator=(const Replication &) = delete;

    // "/<namespace>/<group>/<suffix>"
    std::string topic(const char *suffix) const;

    // Sends an entry recorded in the local log to the peers and tells the
    // local clients about the new position.
    bool announce(const Entry &entry);
    // Topic "raft-append-entries"; runs on the receive worker.
    bool on_append_entries(json_object *message);

    bool start_heartbeat();
    void stop_heartbeat();

    // Set while a full database copy is being installed.
    std::atomic<bool> full_sync_in_progress{false};

  private:
    bool publish_append(Position leader, Position prev, json_object *entries);
    bool apply_entries(json_object *entries);
    bool broadcast_position(const std::string &hostname, Position position);
    void heartbeat_loop();

    SqlDb &sql_;
    MetaDb &meta_;
    ReplicationLinks links_;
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
