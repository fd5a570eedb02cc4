/*
 * Builds the table that ties each subscribed topic to the object that handles it. Messages on the
 * group's own topics pass through a wrapper that reports their sender to the log traffic before
 * the real handler runs, while the $SYS topics go straight to their handlers.
 */
#include "dbtalk/topics.hpp"

#include "core/json_fields.hpp"

#include <string>

namespace distridb {

// The handlers keep references to the four services, so these must outlive whatever holds the
// returned topics.
std::vector<Connection::Topic> dbtalk_topics(Replication &replication, FullSync &full_sync, LogTraffic &log_traffic,
                                             MemberService &members) {
    // Whatever a peer sends shows that its link is up.
    auto heard = [&log_traffic](auto handler) {
        // handler is captured by copy, since the argument is gone once heard has returned. A
        // message without a sender is not reported but still handled.
        return [&log_traffic, handler](json_object *m) {
            std::string sender;
            if (json_text(m, "sender", sender))
                log_traffic.peer_heard(sender);
            return handler(m);
        };
    };
    return {
        {replication.topic("raft-append-entries"),
         heard([&](json_object *m) { return replication.on_append_entries(m); })},
        {full_sync.topic("sync-request-fulldb"), heard([&](json_object *m) { return full_sync.on_request(m); })},
        {full_sync.topic("sync-fulldb"), heard([&](json_object *m) { return full_sync.on_copy(m); })},
        {log_traffic.topic("log-insert"), heard([&](json_object *m) { return log_traffic.on_insert(m); })},
        {log_traffic.topic("log-delete"), heard([&](json_object *m) { return log_traffic.on_delete(m); })},
        {log_traffic.topic("log-sync-request"), heard([&](json_object *m) { return log_traffic.on_sync_request(m); })},
        {log_traffic.topic("log-sync-response"),
         heard([&](json_object *m) { return log_traffic.on_sync_response(m); })},
        {"$SYS/members/state", [&](json_object *m) { return members.on_members_state(m); }},
        {"$SYS/member/this", [&](json_object *m) { return members.on_member_this(m); }},
        {"$SYS/member/add", [&](json_object *m) { return members.on_member_add(m); }},
        {"$SYS/member/del", [&](json_object *m) { return members.on_member_del(m); }},
        {"$SYS/provisioned", [&](json_object *m) { return members.on_provisioned(m); }},
        {"$SYS/broker/online", [&](json_object *m) { return log_traffic.on_broker_online(m); }},
    };
}

} // namespace distridb
