#pragma once

// The event log on the DBTALK topics: local inserts and deletes go to the
// peers, the peers' arrive here, gaps are repaired by an incremental
// synchronisation keyed by the watermarks, and the log is purged.
#include "db/log_db.hpp"

#include <libmdbp/types.h>
#include <json-c/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace distridb {

struct LogLinks {
    std::string grouptalk_namespace, sync_group;
    // Queues a publication and never blocks on the network; the callee
    // does not take the reference.
    std::function<bool(const std::string &topic, json_object *payload)> publish;
    // A LOG insert event to the local clients.
    std::function<bool(const mdbp_log &entry)> broadcast_insert;
    // "" while unknown; never waits.
    std::function<std::string()> local_hostname;
};

class LogTraffic {
  public:
    LogTraffic(LogDb &db, LogLinks links);
    // Stops the purge thread, waiting a bounded time.
    ~LogTraffic();
    LogTraffic(const LogTraffic &) = delete;
    LogTraffic &operator=(const LogTraffic &) = delete;

    // "/<namespace>/<group>/<suffix>"
    std::string topic(const char *suffix) const;

    // After the MDBP request was answered.
    bool publish_insert(const mdbp_log &entry);
    bool publish_delete(const LogDelete &request);
    bool request_sync();

    // Handlers of the receive worker, one message at a time; payload may be
    // null.
    bool on_insert(json_object *payload);
    bool on_delete(json_object *payload);
    bool on_sync_request(json_object *payload);
    bool on_sync_response(json_object *payload);
    bool on_broker_online(json_object *payload);

    // Without an interval the purge runs inside every insert; with one, a
    // thread purges at once and then every interval.
    bool start_purging(std::int64_t max_logcount, std::optional<std::int64_t> interval_s);

  private:
    struct Purger;

    std::string hostname() const;
    bool publish(const char *suffix, json_object *payload);
    bool broadcast(const mdbp_log &entry);
    void stop_purging();

    LogDb &db_;
    LogLinks links_;
    std::shared_ptr<Purger> purger_;
};

} // namespace distridb
