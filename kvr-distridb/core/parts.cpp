// The daemon's parts: built first, then linked to each other.
#include "core/parts.hpp"

#include "db/db_connection.hpp"

#include <libtul/log.h>

#include <chrono>
#include <utility>

namespace distridb {

namespace {

constexpr std::chrono::milliseconds kHeartbeatPeriod{2500};

} // namespace

Parts::Parts()
    : log_traffic(log, {}), full_sync(sql, meta, {}), replication(sql, meta, full_sync, {}), members(meta, {}),
      handlers(Services{sql, meta, log, log_traffic, members, replication, server}) {}

bool link_parts(Parts &p, const Config &config) {
    const std::string &ns = config.grouptalk_namespace;
    const std::string &group = config.sync_group;
    auto publish = [&p](const std::string &topic, json_object *payload) { return p.dbtalk.publish(topic, payload); };
    auto local_hostname = [&p] { return p.members.local_hostname(); };
    auto broadcast_meta = [&p](json_object *event) { return p.handlers.broadcast_meta(event); };
    auto request_log_sync = [&p] { p.log_traffic.request_sync(); };

    p.log_traffic.link(LogLinks{ns, group, publish,
                                [&p](const mdbp_log &entry) { return p.handlers.broadcast_log_insert(entry); },
                                local_hostname, kHeartbeatPeriod, {}, {}});

    FullSyncLinks sync_links;
    sync_links.grouptalk_namespace = ns;
    sync_links.sync_group = group;
    sync_links.publish = publish;
    sync_links.local_hostname = local_hostname;
    sync_links.broadcast_meta = broadcast_meta;
    sync_links.request_log_sync = request_log_sync;
    // Re-applied commits are kept by the copy's side where they are recorded.
    sync_links.announce = [&p](const Entry &entry) { return p.replication.announce(entry, true, true); };
    if (!db_path_in(config.meta_dir, FullSync::kJoinFlagFile, sync_links.join_flag_path, "DATABASE"))
        return false;
    p.full_sync.link(std::move(sync_links));

    // Every append entries message, heartbeats above all, carries the
    // number of log inserts published so far.
    auto publish_stamped = [&p](const std::string &topic, json_object *payload) {
        p.log_traffic.stamp(payload);
        return p.dbtalk.publish(topic, payload);
    };
    p.replication.link(ReplicationLinks{
        ns, group, publish_stamped, local_hostname, [&p] { return p.members.local_serialno(); }, broadcast_meta,
        [&p](const void *bytes, int size) { return p.handlers.broadcast_sql_event(bytes, size); }, kHeartbeatPeriod,
        {}});

    MemberLinks member_links;
    member_links.grouptalk_namespace = ns;
    member_links.reset_db_after_deletition = config.reset_db_after_deletition;
    member_links.publish = publish;
    member_links.broadcast_meta = broadcast_meta;
    member_links.announce = [&p](const Entry &entry) {
        if (!p.replication.announce(entry))
            tul_log_error("MDBP-SERVER", "Could not process the meta change set in RAFT\n");
    };
    member_links.request_log_sync = request_log_sync;
    member_links.truncate_sql = [&p] { return p.sql.truncate_all(); };
    member_links.delete_all_logs = [&p] { return p.log.run_delete(LogDelete{3, {}, 0, 0}); };
    member_links.joined = [&p] { p.full_sync.begin_join(); };
    p.members.link(std::move(member_links));
    return true;
}

} // namespace distridb
