#pragma once

// The database daemon's DBTALK parts over real databases in a temporary
// directory, wired as the daemon wires them; whatever they would publish
// is dropped. For the fuzz targets of its message handling.
#include "db/log_db.hpp"
#include "db/meta_db.hpp"
#include "db/sql_db.hpp"
#include "dbtalk/full_sync.hpp"
#include "dbtalk/log_traffic.hpp"
#include "dbtalk/receive_worker.hpp"
#include "dbtalk/replication.hpp"
#include "members/member_service.hpp"

#include <libtul/log.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

namespace dbtalk_fuzz {

using namespace distridb;

struct Daemon {
    SqlDb sql;
    LogDb log;
    MetaDb meta;
    std::unique_ptr<LogTraffic> log_traffic;
    std::unique_ptr<FullSync> full_sync;
    std::unique_ptr<Replication> replication;
    std::unique_ptr<MemberService> members;
};

inline bool drop(const std::string &, json_object *) { return true; }

// Namespace "orvo", sync group "g", this module "mod-a"; on the receive
// worker, as the handlers run in the daemon.
inline Daemon *start_daemon() {
    tul_log_setup("NONE", "/dev/null");
    char pattern[] = "/tmp/dbtalk-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    const std::string dir = pattern;
    auto *d = new Daemon;
    if (!d->sql.open(dir + "/sql.db") || !d->log.open(dir + "/log.db") || !d->meta.open(dir + "/meta.db"))
        std::abort();
    d->sql.set_temp_dir(dir);
    mdbp_statement schema{const_cast<char *>("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v)"), 0, nullptr};
    d->sql.run_statement(schema);
    d->meta.set_local_hostname("mod-a");
    auto hostname = [] { return std::string("mod-a"); };
    LogLinks log_links;
    log_links.grouptalk_namespace = "orvo";
    log_links.sync_group = "g";
    log_links.publish = drop;
    log_links.broadcast_insert = [](const mdbp_log &) { return true; };
    log_links.local_hostname = hostname;
    d->log_traffic = std::make_unique<LogTraffic>(d->log, std::move(log_links));
    FullSyncLinks sync_links;
    sync_links.grouptalk_namespace = "orvo";
    sync_links.sync_group = "g";
    sync_links.publish = drop;
    sync_links.local_hostname = hostname;
    sync_links.broadcast_meta = [](json_object *) { return true; };
    sync_links.request_log_sync = [] {};
    // Copies from mod-b are taken as asked for, so their parts and images
    // are read, for the whole run.
    sync_links.request_deadline = std::chrono::hours(24);
    sync_links.part_size = 64;
    sync_links.single_limit = 128;
    sync_links.assembly_limit = 1u << 20;
    d->full_sync = std::make_unique<FullSync>(d->sql, d->meta, std::move(sync_links));
    ReplicationLinks replication_links;
    replication_links.grouptalk_namespace = "orvo";
    replication_links.sync_group = "g";
    replication_links.publish = drop;
    replication_links.local_hostname = hostname;
    replication_links.local_serialno = [] { return std::string("QVX0000001"); };
    replication_links.broadcast_meta = [](json_object *) { return true; };
    replication_links.broadcast_sql = [](const void *, int) { return true; };
    d->replication = std::make_unique<Replication>(d->sql, d->meta, *d->full_sync, std::move(replication_links));
    MemberLinks links;
    links.grouptalk_namespace = "orvo";
    links.publish = drop;
    links.broadcast_meta = [](json_object *) { return true; };
    links.announce = [](const Entry &) {};
    links.request_log_sync = [] {};
    links.truncate_sql = [] { return true; };
    links.delete_all_logs = [] { return true; };
    d->members = std::make_unique<MemberService>(d->meta, std::move(links));
    // The handlers run on the receive worker in the daemon.
    mark_receive_worker();
    return d;
}

} // namespace dbtalk_fuzz
