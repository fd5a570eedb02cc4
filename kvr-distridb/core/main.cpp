// kvr-distridb: owns the module's replicated databases, serves the local
// applications over MDBP and exchanges changes with the other modules.
// The steps below are the start-up order.
#include "core/config.hpp"
#include "core/parts.hpp"
#include "core/topics.hpp"

#include <libtul/log.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

using namespace distridb;

// Takes the place of a configured port outside 1 to 65535.
constexpr std::uint16_t kDefaultGrouptalkPort = 2001;

// Returns the exit status so that main can log and leave in one statement. The flush comes first
// because the process ends right after.
int fail(const char *tag, const char *message) {
    tul_log_error(tag, "%s", message);
    tul_log_flush();
    return 1;
}

bool check_arguments(int argc, char **argv) {
    if (argc == 2)
        return true;
    tul_log_error("MAIN", "Usage: %s <configfile>\n", argv[0]);
    tul_log_flush();
    return false;
}

// Blocked before any thread starts, so only the main thread takes them.
sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

bool open_databases(const Config &config, Parts &parts) {
    std::string sql_path, log_path, meta_path;
    return SqlDb::path_in(config.sql_dir, sql_path) && parts.sql.open(sql_path) &&
           LogDb::path_in(config.log_dir, log_path) && parts.log.open(log_path) &&
           MetaDb::path_in(config.meta_dir, meta_path) && parts.meta.open(meta_path);
}

bool start_dbtalk(const Config &config, Parts &parts) {
    Connection::Options options;
    const std::int64_t port = config.grouptalk_port;
    options.port = port <= 0 || port > 65535 ? kDefaultGrouptalkPort : static_cast<std::uint16_t>(port);
    // On the client thread: ask, never wait.
    options.on_connected = [&parts] { parts.members.local_hostname(); };
    std::vector<Connection::Topic> topics =
        dbtalk_topics(parts.replication, parts.full_sync, parts.log_traffic, parts.members);
    return parts.dbtalk.start(std::move(topics), std::move(options)) && parts.replication.start_heartbeat();
}

bool start_server(const Config &config, Parts &parts) {
    if (config.client_port <= 0 || config.client_port > 65535) {
        tul_log_error("MDBP-SERVER", "The client port %lld is not a TCP port\n", static_cast<long long>(config.client_port));
        return false;
    }
    return parts.server.start(config.client_loopback_only, static_cast<std::uint16_t>(config.client_port),
                              [&parts](int slot, std::uint8_t type, json_object *payload) {
                                  return parts.handlers.handle(slot, type, payload);
                              });
}

void note_local_identity(MemberService &members) {
    const std::string hostname = members.local_hostname();
    const std::string serialno = members.local_serialno();
    tul_log_info("MAIN", "Local hostname: '%s', local serialno: '%s'\n", hostname.c_str(), serialno.c_str());
    if (!members.store_local_serial())
        tul_log_error("DBTALK", "Could not update information about the local node in the member database\n");
}

// Nothing shuts down in order: a stop signal only flushes the log.
[[noreturn]] void wait_for_stop(const sigset_t &stop_signals) {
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

} // namespace

int main(int argc, char **argv) {
    if (!check_arguments(argc, argv))
        return 1;
    const sigset_t stop_signals = block_stop_signals();
    Config config;
    if (!config_load(argv[1], config))
        return fail("CONFIG", "Configuration could not be loaded, exiting application\n");
    tul_log_setup(config.loglevel.c_str(), config.logfile.c_str());

    Parts parts;
    if (!link_parts(parts, config))
        return fail("DATABASE", "Could not initialize the database\n");
    if (!open_databases(config, parts))
        return fail("DATABASE", "Could not initialize the database\n");
    parts.full_sync.load_join_flag();
    parts.log_traffic.note_start();
    if (!start_dbtalk(config, parts))
        return fail("DBTALK", "Could not initialize the DBTALK network, exiting application\n");
    if (!start_server(config, parts))
        return fail("MDBP-SERVER", "Could not start the MDBP server, exiting application\n");
    note_local_identity(parts.members);
    if (!parts.log_traffic.start_purging(config.max_logcount, config.log_clean_interval_s))
        return fail("DATABASE-LOG", "Could not initialize autopurge functionality\n");
    wait_for_stop(stop_signals);
}
