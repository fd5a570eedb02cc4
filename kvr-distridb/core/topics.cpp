// The subscription table of the link to the group messaging daemon.
#include "core/topics.hpp"

#include <utility>

namespace distridb {

std::vector<Connection::Topic> dbtalk_topics(Replication &replication, FullSync &full_sync, LogTraffic &log_traffic,
                                             MemberService &members) {
    // Whatever a peer sends shows that its link is up.
    auto heard = [&log_traffic](Connection::Handler handler) {
        return log_traffic.noting_sender(std::move(handler));
    };
    std::vector<Connection::Topic> topics{replication.append_topic(heard)};
    auto append = [&topics](std::vector<Connection::Topic> more) {
        for (Connection::Topic &topic : more)
            topics.push_back(std::move(topic));
    };
    append(full_sync.topics(heard));
    append(log_traffic.topics());
    append(members.topics());
    topics.push_back(log_traffic.broker_online_topic());
    return topics;
}

} // namespace distridb
