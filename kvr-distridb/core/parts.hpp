#pragma once

// The daemon's parts, built in two phases: every part first, each with only
// the databases it works on, then the links through which the parts reach
// each other. Nothing runs before both phases are done.
#include "core/config.hpp"
#include "db/log_db.hpp"
#include "db/meta_db.hpp"
#include "db/sql_db.hpp"
#include "dbtalk/connection.hpp"
#include "dbtalk/full_sync.hpp"
#include "dbtalk/log_traffic.hpp"
#include "dbtalk/replication.hpp"
#include "members/member_service.hpp"
#include "server/mdbp_server.hpp"
#include "server/request_handlers.hpp"

namespace distridb {

struct Parts {
    Parts();
    Parts(const Parts &) = delete;
    Parts &operator=(const Parts &) = delete;

    SqlDb sql;
    LogDb log;
    MetaDb meta;
    Connection dbtalk;
    MdbpServer server;
    LogTraffic log_traffic;
    FullSync full_sync;
    Replication replication;
    MemberService members;
    RequestHandlers handlers;
};

// Phase two; false (logged) when the join flag has no place.
bool link_parts(Parts &parts, const Config &config);

} // namespace distridb
