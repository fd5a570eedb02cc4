#pragma once

// The event log on the DBTALK topics: local inserts and deletes go to the
// peers, the peers' arrive here, gaps are repaired by an incremental
// synchronisation keyed by the watermarks, and the log is purged.
#include "db/log_db.hpp"
#include "dbtalk/connection.hpp"

#include <libmdbp/types.h>
#include <json-c/json.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    std::chrono::milliseconds heartbeat_period{2500};
    // Steady clock and wall-clock seconds unless set (tests).
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::int64_t()> wall_seconds;
};

class LogTraffic {
  public:
    LogTraffic(LogDb &db, LogLinks links);
    // Stops the purge thread, waiting a bounded time.
    ~LogTraffic();
    LogTraffic(const LogTraffic &) = delete;
    // The links of a part built before the parts it reaches; before
    // anything runs.
    void link(LogLinks links) { links_ = std::move(links); }
    LogTraffic &operator=(const LogTraffic &) = delete;

    // "/<namespace>/<group>/<suffix>"
    std::string topic(const char *suffix) const;

    // After the MDBP request was answered.
    bool publish_insert(const mdbp_log &entry);
    bool publish_delete(const LogDelete &request);
    bool request_sync();
    // Asks the peers for everything since the given time (with a margin),
    // whatever our watermarks say.
    bool request_sync_since(std::int64_t time);

    // Notes the newest local entry at start-up: a peer first heard after it
    // resends what it wrote since.
    void note_start();
    // Any DBTALK message of a peer; a peer heard for the first time or
    // after a silence gets to resend what it wrote meanwhile.
    void peer_heard(const std::string &peer);

    // Handlers of the receive worker, one message at a time; payload may be
    // null.
    bool on_insert(json_object *payload);
    bool on_delete(json_object *payload);
    bool on_sync_request(json_object *payload);
    bool on_sync_response(json_object *payload);
    bool on_broker_online(json_object *payload);
    bool on_resend_request(json_object *payload);

    // Adds how many inserts this module has published to a message it sends
    // anyway (the append entries heartbeat): a peer that lost the last of
    // them learns it there, not only from the next insert.
    void stamp(json_object *message);

    // Inserts kept for a peer that lost some on the way; older ones are
    // repaired by a full answer.
    static constexpr std::size_t kResendWindow = 512;

    // The DBTALK topics of the log, each handler also noting that the
    // sender was heard; and the broker's online notice.
    std::vector<Connection::Topic> topics();
    Connection::Topic broker_online_topic();
    // Wraps the handler of another peer topic so that it notes the sender
    // as heard first.
    Connection::Handler noting_sender(Connection::Handler handler);

    // Without an interval the purge runs inside every insert; with one, a
    // thread purges at once and then every interval.
    bool start_purging(std::int64_t max_logcount, std::optional<std::int64_t> interval_s);

  private:
    struct Purger;

    std::string hostname() const;
    // The request with the watermarks read_watermarks gives.
    bool send_sync_request(const std::function<tul::JsonPtr()> &read_watermarks, bool announce);
    bool publish(const char *suffix, json_object *payload);
    // What a sync request gets: our entries and tombstones above the
    // requester's watermarks. Whether it was sent; nothing when it could
    // not be built.
    std::optional<bool> send_sync_response(const std::string &local, const std::string &sender,
                                                          const std::map<std::int64_t, std::int64_t> &known, json_object *ours);
    // Asks the requester for what it holds beyond ours, at most once per
    // pause.
    void ask_back(const std::string &sender);
    // Checks the sender's insert counter in the message: a number skipped
    // means inserts lost between two modules that never stopped hearing
    // each other, and the sender is asked for them.
    void note_sequence(const std::string &sender, json_object *message, bool insert);
    bool broadcast(const mdbp_log &entry);
    void stop_purging();

    struct Heard {
        std::chrono::steady_clock::time_point at;
        std::int64_t wall = 0; // ms, as entry times
    };
    std::chrono::steady_clock::time_point now() const;
    std::int64_t wall_seconds() const;

    LogDb &db_;
    LogLinks links_;
    std::shared_ptr<Purger> purger_;
    std::mutex peers_mutex_;
    std::map<std::string, Heard> heard_;
    std::map<std::string, std::chrono::steady_clock::time_point> asked_back_;
    std::int64_t start_time_ = 0;
    bool started_ = false;

    struct Received {
        std::string run;
        std::uint64_t seq = 0;
    };
    std::map<std::string, Received> received_; // under peers_mutex_

    // Numbering and publishing an insert happen under one hold, so the
    // numbers go out in order.
    std::mutex sent_mutex_;
    const std::string run_; // new at every start: the numbers begin again
    std::uint64_t published_ = 0;
    std::deque<std::pair<std::uint64_t, std::string>> recent_; // number -> entry text
};

} // namespace distridb
