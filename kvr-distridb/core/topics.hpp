#pragma once

// The DBTALK topics the daemon subscribes to, in subscription order: the
// table each part keeps of its own topics, put together.
#include "dbtalk/connection.hpp"
#include "dbtalk/full_sync.hpp"
#include "dbtalk/log_traffic.hpp"
#include "dbtalk/replication.hpp"
#include "members/member_service.hpp"

#include <vector>

namespace distridb {

// The parts must outlive the table.
std::vector<Connection::Topic> dbtalk_topics(Replication &replication, FullSync &full_sync, LogTraffic &log_traffic,
                                             MemberService &members);

} // namespace distridb
