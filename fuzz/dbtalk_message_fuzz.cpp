// What peers and the group messaging daemon publish reaches the database
// daemon's DBTALK handlers: any message must be refused or applied
// without reading out of bounds, leaking or corrupting the databases.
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
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace distridb;

// The services are built on the databases, and replication also on full_sync, so setup has to fill
// them with full_sync ahead of replication.
struct Daemon {
    SqlDb sql;
    LogDb log;
    MetaDb meta;
    std::unique_ptr<LogTraffic> log_traffic;
    std::unique_ptr<FullSync> full_sync;
    std::unique_ptr<Replication> replication;
    std::unique_ptr<MemberService> members;
};

Daemon *daemon_state = nullptr;

// Reports every message as published while sending nothing, so the handlers carry on as after a
// successful publish.
bool drop(const std::string &, json_object *) { return true; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    // mkdtemp replaces the X characters in place, so this must be a writable array. Each process
    // gets a directory of its own, which keeps fuzzers running side by side out of each other's
    // databases.
    char pattern[] = "/tmp/dbtalk-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    const std::string dir = pattern;
    // Never deleted: it serves every input of the run. What one message changes in the databases
    // is still there for the next, so a finding may depend on earlier inputs.
    auto *d = new Daemon;
    if (!d->sql.open(dir + "/sql.db") || !d->log.open(dir + "/log.db") || !d->meta.open(dir + "/meta.db"))
        std::abort();
    d->sql.set_temp_dir(dir);
    // The one table gives replicated SQL something to work on. The cast is needed because a string
    // literal doesn't convert to a plain char pointer.
    mdbp_statement schema{const_cast<char *>("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v)"), 0, nullptr};
    d->sql.run_statement(schema);
    d->meta.set_local_hostname("mod-a");
    // Must name the same host as set_local_hostname above, so that the databases and the services
    // agree on who is local; mod-b plays the peer.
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
    // Small values, to bring these limits within reach of short inputs; the assembly limit is
    // 1048576.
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
    // Set last, once every service exists, as the test function dereferences it without a check.
    daemon_state = d;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The first byte picks the handler, so an input without it has nothing to run.
    if (size < 1)
        return 0;
    Daemon &d = *daemon_state;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    // Parsing stops at the first NUL, because c_str() carries no length. Text that isn't valid
    // JSON yields null, and the handlers are called with that too. The object stays owned by
    // message; m only borrows it.
    tul::JsonPtr message(json_tokener_parse(text.c_str()));
    json_object *m = message.get();
    // The remainder is 0 to 11 and only 9 has no case of its own, so default means on_provisioned:
    // byte 21 goes there, byte 23 to the copy handler.
    switch (data[0] % 12) {
    case 10: d.full_sync->on_request(m); break;
    case 11:
        // Asked again before each copy, since on_copy alone would handle a copy that nobody
        // requested.
        d.full_sync->request_from("mod-b", FullSync::Reason::kBehind);
        d.full_sync->on_copy(m);
        break;
    case 0: d.replication->on_append_entries(m); break;
    case 1: d.log_traffic->on_insert(m); break;
    case 2: d.log_traffic->on_delete(m); break;
    case 3: d.log_traffic->on_sync_request(m); break;
    case 4: d.log_traffic->on_sync_response(m); break;
    case 5: d.members->on_members_state(m); break;
    case 6: d.members->on_member_this(m); break;
    case 7: d.members->on_member_add(m); break;
    case 8: d.members->on_member_del(m); break;
    default: d.members->on_provisioned(m); break;
    }
    return 0;
}
