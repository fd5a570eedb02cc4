#pragma once

// Full database copies between modules: asking one peer for its SQL and
// meta images, answering such a request (in parts when the images do not
// fit one message), and installing the copy that was asked for. Also the
// join state of a module that was just added to a group and has to take
// the group's data whatever its own position.
#include "db/log_position.hpp"
#include "dbtalk/connection.hpp"
#include "dbtalk/local_commits.hpp"

#include <json-c/json.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace distridb {

class SqlDb;
class MetaDb;

struct FullSyncLinks {
    std::string grouptalk_namespace, sync_group;
    // Queues a publication; the callee does not take the reference.
    std::function<bool(const std::string &topic, json_object *payload)> publish;
    // Never waits; "" while unknown.
    std::function<std::string()> local_hostname;
    std::function<bool(json_object *event)> broadcast_meta;
    std::function<void()> request_log_sync;
    // Sends an entry recorded in the local log to the peers (the commits
    // re-applied after a copy; they are kept among the local commits
    // already).
    std::function<bool(const Entry &entry)> announce;
    // Steady clock unless set (tests).
    std::function<std::chrono::steady_clock::time_point()> now;
    // Where the join state survives a restart; "" keeps it in memory only.
    std::string join_flag_path;
    std::chrono::milliseconds request_deadline{30000}, assembly_deadline{30000};
    // Images whose base64 texts together stay below single_limit travel in
    // one message; larger ones in parts of part_size characters. Both stay
    // well below the 5 MiB packet buffers of the messaging link.
    std::size_t single_limit = 4u << 20, part_size = 3u << 20;
    std::size_t assembly_limit = 256u << 20;
};

class FullSync {
  public:
    enum class Reason { kBehind, kDiverged, kJoin };
    static constexpr const char *kJoinFlagFile = "distri-db-join-pending";

    FullSync(SqlDb &sql, MetaDb &meta, FullSyncLinks links);
    FullSync(const FullSync &) = delete;
    // The links of a part built before the parts it reaches; before
    // anything runs.
    void link(FullSyncLinks links) { links_ = std::move(links); }
    FullSync &operator=(const FullSync &) = delete;

    std::string topic(const char *suffix) const;

    // Asks host for its copy unless a request is still outstanding; true
    // when a request went out.
    bool request_from(const std::string &host, Reason reason);
    // "sync-request-fulldb" and "sync-fulldb"; on the receive worker.
    bool on_request(json_object *message);
    bool on_copy(json_object *message);

    // "sync-request-fulldb" and "sync-fulldb", their handlers wrapped by
    // wrap (the sender is noted as heard).
    std::vector<Connection::Topic> topics(const std::function<Connection::Handler(Connection::Handler)> &wrap);

    bool in_progress() const { return in_progress_; }
    bool join_pending() const { return join_pending_; }
    // This module was added to a group: its data gives way to the group's.
    void begin_join();
    // Picks up a join that a restart interrupted.
    void load_join_flag();
    bool outstanding() const;
    // This module's commits that not every peer confirmed yet.
    LocalCommits &local_commits() { return local_commits_; }
    // Names the database this module holds: a new one after each copy it
    // installs. Sent with confirmations and copies.
    std::string generation() const;

  private:
    struct Request {
        std::string host;
        Reason reason = Reason::kBehind;
        std::chrono::steady_clock::time_point deadline;
    };
    struct Assembly {
        std::string sender, copy_id;
        Position at;
        std::int64_t parts = 0;
        std::vector<std::optional<std::pair<std::string, std::string>>> slices;
        std::size_t received = 0, bytes = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    std::chrono::steady_clock::time_point now() const;
    bool publish_copy(Position at, const std::string &sql, const std::string &meta);
    // complete=false while parts are still missing; false for a part
    // that does not belong (logged, the assembly is dropped).
    bool take_part(json_object *message, const std::string &sender, Position at, std::string &sql,
                   std::string &meta, bool &complete);
    bool install(const std::string &sender, Position at, const std::string &sql, const std::string &meta,
                 Reason reason, const std::string &generation);
    void clear_join();
    // After a copy from `winner`: what this module committed and the winner
    // never confirmed, applied again and announced as new commits.
    void reapply_local(const std::string &winner, std::vector<LocalCommits::Commit> commits, std::size_t kept_before);
    void renew_generation();

    SqlDb &sql_;
    MetaDb &meta_;
    FullSyncLinks links_;
    mutable std::mutex mutex_; // the request and the assembly
    std::optional<Request> request_;
    Assembly assembly_;
    std::uint64_t copies_sent_ = 0;
    LocalCommits local_commits_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> in_progress_{false}, join_pending_{false};
};

} // namespace distridb
