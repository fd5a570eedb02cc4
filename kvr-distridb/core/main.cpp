// kvr-distridb: owns the module's replicated databases, serves the local
// applications over MDBP and exchanges changes with the other modules.
// The steps below are the start-up order.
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

#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <csignal>
#include <optional>
#include <string>

#include <pthread.h>
#include <unistd.h>

namespace {

using namespace distridb;

constexpr std::uint16_t kDefaultGrouptalkPort = 2001;

int fail(const char *tag, const char *message) {
    tul_log_error(tag, "%s", message);
    tul_log_flush();
    return 1;
}

bool open_databases(const Config &config, SqlDb &sql, LogDb &log, MetaDb &meta) {
    std::string sql_path, log_path, meta_path;
    return SqlDb::path_in(config.sql_dir, sql_path) && sql.open(sql_path) &&
           LogDb::path_in(config.log_dir, log_path) && log.open(log_path) &&
           MetaDb::path_in(config.meta_dir, meta_path) && meta.open(meta_path);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        tul_log_error("MAIN", "Usage: %s <configfile>\n", argv[0]);
        tul_log_flush();
        return 1;
    }
    // Blocked before any thread starts, so only the main thread takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    Config config;
    if (!config_load(argv[1], config))
        return fail("CONFIG", "Configuration could not be loaded, exiting application\n");
    tul_log_setup(config.loglevel.c_str(), config.logfile.c_str());

    const std::string &ns = config.grouptalk_namespace;
    const std::string &group = config.sync_group;
    std::int64_t grouptalk_port = config.grouptalk_port;
    if (grouptalk_port <= 0 || grouptalk_port > 65535)
        grouptalk_port = kDefaultGrouptalkPort;

    SqlDb sql;
    LogDb log;
    MetaDb meta;
    Connection dbtalk;
    MdbpServer server;
    auto publish = [&dbtalk](const std::string &topic, json_object *payload) {
        return dbtalk.publish(topic, payload);
    };

    // Wired before anything runs; each part reaches the others only
    // through these links.
    RequestHandlers *handlers_ptr = nullptr;
    MemberService *members_ptr = nullptr;
    LogTraffic log_traffic(log, LogLinks{ns, group, publish,
                                         [&](const mdbp_log &entry) { return handlers_ptr->broadcast_log_insert(entry); },
                                         [&] { return members_ptr->local_hostname(); },
                                         std::chrono::milliseconds(2500), {}, {}});
    FullSyncLinks sync_links;
    sync_links.grouptalk_namespace = ns;
    sync_links.sync_group = group;
    sync_links.publish = publish;
    sync_links.local_hostname = [&] { return members_ptr->local_hostname(); };
    sync_links.broadcast_meta = [&](json_object *event) { return handlers_ptr->broadcast_meta(event); };
    sync_links.request_log_sync = [&] { log_traffic.request_sync(); };
    if (!db_path_in(config.meta_dir, FullSync::kJoinFlagFile, sync_links.join_flag_path, "DATABASE"))
        return fail("DATABASE", "Could not initialize the database\n");
    FullSync full_sync(sql, meta, std::move(sync_links));
    Replication replication(
        sql, meta, full_sync,
        ReplicationLinks{ns, group, publish, [&] { return members_ptr->local_hostname(); },
                         [&] { return members_ptr->local_serialno(); },
                         [&](json_object *event) { return handlers_ptr->broadcast_meta(event); },
                         [&](const void *bytes, int size) { return handlers_ptr->broadcast_sql_event(bytes, size); },
                         std::chrono::milliseconds(2500), {}});
    MemberLinks member_links;
    member_links.grouptalk_namespace = ns;
    member_links.reset_db_after_deletition = config.reset_db_after_deletition;
    member_links.publish = publish;
    member_links.broadcast_meta = [&](json_object *event) { return handlers_ptr->broadcast_meta(event); };
    member_links.announce = [&](const Entry &entry) {
        if (!replication.announce(entry))
            tul_log_error("MDBP-SERVER", "Could not process the meta change set in RAFT\n");
    };
    member_links.request_log_sync = [&] { log_traffic.request_sync(); };
    member_links.truncate_sql = [&] { return sql.truncate_all(); };
    member_links.delete_all_logs = [&] { return log.run_delete(LogDelete{3, {}, 0, 0}); };
    member_links.joined = [&] { full_sync.begin_join(); };
    MemberService members(meta, std::move(member_links));
    members_ptr = &members;
    RequestHandlers handlers(Services{sql, meta, log, log_traffic, members, replication, server});
    handlers_ptr = &handlers;

    if (!open_databases(config, sql, log, meta))
        return fail("DATABASE", "Could not initialize the database\n");

    full_sync.load_join_flag();
    log_traffic.note_start();

    // Whatever a peer sends shows that its link is up.
    auto heard = [&](auto handler) {
        return [&, handler](json_object *m) {
            std::string sender;
            if (tul::json::read_text(m, "sender", sender))
                log_traffic.peer_heard(sender);
            return handler(m);
        };
    };
    std::vector<Connection::Topic> topics = {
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
    Connection::Options options;
    options.port = static_cast<std::uint16_t>(grouptalk_port);
    // On the client thread: ask, never wait.
    options.on_connected = [&] { members.local_hostname(); };
    if (!dbtalk.start(std::move(topics), std::move(options)) || !replication.start_heartbeat())
        return fail("DBTALK", "Could not initialize the DBTALK network, exiting application\n");

    const bool loopback_only = config.client_loopback_only;
    if (config.client_port <= 0 || config.client_port > 65535) {
        tul_log_error("MDBP-SERVER", "The client port %lld is not a TCP port\n", static_cast<long long>(config.client_port));
        return fail("MDBP-SERVER", "Could not start the MDBP server, exiting application\n");
    }
    const auto port = static_cast<std::uint16_t>(config.client_port);
    if (!server.start(loopback_only, port,
                      [&](int slot, std::uint8_t type, json_object *payload) {
                          return handlers.handle(slot, type, payload);
                      }))
        return fail("MDBP-SERVER", "Could not start the MDBP server, exiting application\n");

    const std::string hostname = members.local_hostname();
    const std::string serialno = members.local_serialno();
    tul_log_info("MAIN", "Local hostname: '%s', local serialno: '%s'\n", hostname.c_str(), serialno.c_str());
    if (!members.store_local_serial())
        tul_log_error("DBTALK", "Could not update information about the local node in the member database\n");

    if (!log_traffic.start_purging(config.max_logcount, config.log_clean_interval_s))
        return fail("DATABASE-LOG", "Could not initialize autopurge functionality\n");

    // Nothing shuts down in order: a stop signal only flushes the log.
    const timespec step{10, 0};
    for (;;) {
        int signal = sigtimedwait(&stop_signals, nullptr, &step);
        if (signal == SIGINT || signal == SIGTERM) {
            tul_log_info("MAIN", "Stopping on signal %d\n", signal);
            tul_log_flush();
            _exit(0);
        }
    }
}
