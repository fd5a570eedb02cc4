// A database module of the test's own: kvr-grouptalk and kvr-distridb on
// free loopback ports, their files in a temporary directory.
#include "db_daemons.hpp"

#include <libmdbp/client.h>
#include <libmdbp/sql.h>
#include <libmdbp/status.h>
#include <libtul/handles.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

// Handed to posix_spawn unchanged, so environment variables set for the test process reach the
// children too.
extern char **environ;

namespace orvo_test {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Applied separately to each port wait and to the wait for the first SQL answer, so a slow start
// can take several times this long.
constexpr auto kStartDeadline = 15s;
// Longer than the --timeout of 10 given to the script, which leaves the script time to report its
// own failure before it is killed.
constexpr auto kProvisionDeadline = 20s;
// Can be used up twice per child: once after the polite signal and once more after SIGKILL.
constexpr auto kStopDeadline = 5s;
// Goes into the kvr-grouptalk configuration and to the provisioning script; the two have to name
// the same module.
constexpr const char *kHostname = "mod-a";
// Used both for the key that provision() hands over and for the grouptalk-namespace of
// kvr-distridb; they have to stay equal.
constexpr const char *kNamespace = "orvo";

std::string binary(const char *name) { return std::string(ORVO_BINARY_DIR) + "/bin/" + name; }

// 0 or the errno of the failure.
int bind_loopback(int family, std::uint16_t &port) {
    // Closed again on return, so the port is only probed and not held. An errno in a return
    // statement is copied before this destructor runs.
    tul::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return errno;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return errno;
        // With port 0 the kernel picked the number, so it has to be read back from the socket.
        socklen_t length = sizeof address;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return errno;
        port = ntohs(address.sin_port);
        return 0;
    }
    // The IPv6 side leaves port unchanged: it only tests whether the number found for IPv4 can be
    // bound here as well.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    return ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
}

// A port free on 127.0.0.1 and ::1 at the time of asking (the group
// messaging daemon listens on both), never one this process was given
// before: the kernel may hand a port that was just let go out again, and
// two daemons of one fixture would then be told the same port.
std::uint16_t free_port() {
    static std::mutex mutex;
    static std::set<std::uint16_t> given;
    std::lock_guard lock(mutex);
    for (int i = 0; i < 100; ++i) {
        std::uint16_t port = 0;
        if (bind_loopback(AF_INET, port) != 0 || given.count(port) != 0)
            continue;
        std::uint16_t same = port;
        int v6 = bind_loopback(AF_INET6, same);
        // A machine without IPv6 loopback has no second address to collide on.
        if (v6 == 0 || v6 == EADDRNOTAVAIL || v6 == EAFNOSUPPORT) {
            given.insert(port);
            return port;
        }
    }
    return 0;
}

// A bare connect that is closed at once: the daemon sees a client that comes and goes without
// sending anything.
bool accepts(std::uint16_t port) {
    tul::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

// The child's output goes to a file of its own in the test directory.
pid_t spawn(const std::vector<std::string> &arguments, const std::string &output) {
    // The actions run in the child in the order they were added, so descriptor 1 has to be opened
    // before it is duplicated to 2.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn wants pointers to writable characters. They point into these copies, which must
    // not change or go away before the call returns.
    std::vector<std::string> copies(arguments);
    std::vector<char *> argv;
    for (std::string &argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // There is no search through PATH, so the first argument has to be a path. The pid is reset
    // because its value is unspecified after a failure.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// True once the child ended (its status in status), false at the deadline.
bool wait_for_exit(pid_t pid, Steady::time_point deadline, int &status) {
    // Polls, since waitpid has no timeout of its own. The child is looked at before the clock, so
    // even a deadline already past gets one check.
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, for instance because
        // wait_for_port() has already collected it.
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (Steady::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Resets pid to -1, so a second call does nothing. The guard matters: kill with 0 would signal the
// test's own process group, and with -1 every process it may signal.
void end_child(pid_t &pid, int signal) {
    if (pid <= 0)
        return;
    int status = 0;
    ::kill(pid, signal);
    if (!wait_for_exit(pid, Steady::now() + kStopDeadline, status)) {
        ::kill(pid, SIGKILL);
        // Collects the killed child too, otherwise it would stay behind as a zombie.
        wait_for_exit(pid, Steady::now() + kStopDeadline, status);
    }
    pid = -1;
}

// Empty when the port accepts before the deadline and the child still runs.
std::string wait_for_port(pid_t pid, std::uint16_t port, const char *name) {
    const auto deadline = Steady::now() + kStartDeadline;
    while (Steady::now() < deadline) {
        int status = 0;
        // Looked at before the port, so that a daemon that gave up at once is reported straight
        // away instead of after the whole deadline.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return std::string(name) + " ended before it listened on port " + std::to_string(port);
        if (accepts(port))
            return {};
        std::this_thread::sleep_for(20ms);
    }
    return std::string(name) + " did not listen on port " + std::to_string(port) + " in time";
}

// Takes over the object and releases it on return, so callers must not use their config
// afterwards. The slash flag keeps paths readable as /tmp/x instead of \/tmp\/x.
bool write_json(const std::string &path, json_object *object) {
    tul::JsonPtr owner(object);
    std::ofstream out(path);
    out << json_object_to_json_string_ext(object, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    // Flushes first, so that a failed write shows up in the result; a file that could not be
    // opened gives false as well.
    return static_cast<bool>(out.flush());
}

void put(json_object *object, const char *key, const std::string &value) {
    json_object_object_add(object, key, json_object_new_string(value.c_str()));
}

void put(json_object *object, const char *key, int value) {
    json_object_object_add(object, key, json_object_new_int(value));
}

// A file that does not exist yields an empty text, so this can be called before a daemon has been
// started.
std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::string DbDaemons::start() {
    // Makes a repeated start possible. The sanitizer reports of the earlier run are dropped here,
    // so a caller who wants them calls stop() itself.
    stop();
    char pattern[] = "/tmp/orvo-db-XXXXXX";
    if (!::mkdtemp(pattern))
        return "mkdtemp failed";
    // Set only once the directory exists, because stop() removes whatever this names. After a
    // later failure it stays set, which keeps output() usable for the message.
    dir_ = pattern;
    for (const char *sub : {"/sql", "/log", "/meta", "/grouptalk"})
        if (::mkdir((dir_ + sub).c_str(), 0700) != 0)
            return "cannot make " + dir_ + sub;
    // The provisioning needs a listening kvr-grouptalk, kvr-distridb gets the port chosen in the
    // first step, and the client needs kvr-distridb.
    for (auto step :
         {&DbDaemons::start_grouptalk, &DbDaemons::provision, &DbDaemons::start_distridb, &DbDaemons::connect_client}) {
        std::string error = (this->*step)();
        if (!error.empty())
            return error;
    }
    return {};
}

std::string DbDaemons::start_grouptalk() {
    grouptalk_port_ = free_port();
    member_port_ = free_port();
    std::uint16_t broker_port = free_port();
    if (!grouptalk_port_ || !member_port_ || !broker_port)
        return "no free loopback port";
    const std::string gt = dir_ + "/grouptalk";
    json_object *config = json_object_new_object();
    put(config, "loglevel", std::string("INFO"));
    put(config, "logfile", std::string("stdout"));
    put(config, "member-port", member_port_);
    put(config, "member-server-cert", gt + "/member.crt");
    put(config, "member-server-key", gt + "/member.key");
    put(config, "client-port", grouptalk_port_);
    put(config, "member-db", gt + "/members.json");
    put(config, "namespace-db", gt + "/namespaces.json");
    put(config, "member-ping-timeout", 6000);
    // Nothing listens there: the module stays on the local network.
    put(config, "broker-address", std::string("127.0.0.1"));
    put(config, "broker-port", broker_port);
    put(config, "localname-source", std::string("CONFIG"));
    put(config, "localname-value", std::string(kHostname));
    put(config, "localserialno-source", std::string("CONFIG"));
    put(config, "localserialno-value", std::string("QVX0000001"));
    const std::string path = dir_ + "/grouptalk.json";
    if (!write_json(path, config))
        return "cannot write " + path;
    // The standard output named as log file ends up in grouptalk.out, where output() and stop()
    // look for it.
    grouptalk_ = spawn({binary("kvr-grouptalk"), path}, dir_ + "/grouptalk.out");
    if (grouptalk_ <= 0)
        return "cannot start kvr-grouptalk";
    return wait_for_port(grouptalk_, grouptalk_port_, "kvr-grouptalk");
}

std::string DbDaemons::provision() {
    // The DBTALK topics are encrypted with the namespace named by their
    // first element: the module needs its key as well as the default one.
    const std::string key = "group key";
    // The words go to the script without a shell, so the blank in the key and the asterisks need
    // no quoting.
    pid_t pid =
        spawn({"/usr/bin/python3", std::string(ORVO_SOURCE_DIR) + "/tests/lib/grouptalk_provision.py", "--port",
               std::to_string(grouptalk_port_), "--member-port", std::to_string(member_port_), "--hostname", kHostname,
               "--namespace", "****=" + key, "--namespace", std::string(kNamespace) + "=" + key, "--timeout", "10"},
              dir_ + "/provision.out");
    if (pid <= 0)
        return "cannot start the provisioning script";
    int status = 0;
    if (!wait_for_exit(pid, Steady::now() + kProvisionDeadline, status)) {
        ::kill(pid, SIGKILL);
        wait_for_exit(pid, Steady::now() + kStopDeadline, status);
        return "the provisioning script did not end in time";
    }
    // Death by a signal counts as failure too. The script's text is added here because output()
    // covers only the two daemons.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "provisioning failed: " + file_text(dir_ + "/provision.out");
    return {};
}

std::string DbDaemons::start_distridb() {
    distridb_port_ = free_port();
    if (!distridb_port_)
        return "no free loopback port";
    json_object *config = json_object_new_object();
    put(config, "loglevel", std::string("INFO"));
    put(config, "logfile", std::string("stdout"));
    json_object_object_add(config, "client-loopback-only", json_object_new_boolean(1));
    put(config, "client-port", distridb_port_);
    put(config, "distridb-sql-dir", sql_dir());
    put(config, "distridb-log-dir", log_dir());
    put(config, "distridb-meta-dir", dir_ + "/meta");
    put(config, "sync-group", std::string("access"));
    put(config, "grouptalk-namespace", std::string(kNamespace));
    put(config, "grouptalk-port", grouptalk_port_);
    put(config, "max_logcount", 100000);
    const std::string path = dir_ + "/distridb.json";
    if (!write_json(path, config))
        return "cannot write " + path;
    return spawn_distridb();
}

std::string DbDaemons::spawn_distridb() {
    distridb_ = spawn({binary("kvr-distridb"), dir_ + "/distridb.json"}, dir_ + "/distridb.out");
    if (distridb_ <= 0)
        return "cannot start kvr-distridb";
    return wait_for_port(distridb_, distridb_port_, "kvr-distridb");
}

void DbDaemons::kill_distridb() { end_child(distridb_, SIGKILL); }

std::string DbDaemons::restart_distridb() {
    end_child(distridb_, SIGKILL);
    return spawn_distridb();
}

std::string DbDaemons::connect_client() {
    if (!mdbp_client_connect(sql_dir().c_str(), log_dir().c_str(), "127.0.0.1", distridb_port_))
        return std::string("mdbp_client_connect: ") + mdbp_status_msg();
    // The server may still be closing the probe connection's slot; the
    // library reconnects by itself.
    mdbp_statement probe{};
    mdbp_sql_prepare_statement(&probe, "SELECT 1");
    const auto deadline = Steady::now() + kStartDeadline;
    bool answered = false;
    // The assignment inside the condition keeps the last result. The statement runs before the
    // clock is read, so there is at least one attempt.
    while (!(answered = mdbp_sql_run_statement(&probe) != 0) && Steady::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // Copied right after the last attempt, before the statement is freed, so that it describes
    // that attempt.
    std::string status = mdbp_status_msg();
    mdbp_free_statement(&probe);
    return answered ? std::string() : "kvr-distridb does not answer: " + status;
}

std::string DbDaemons::stop() {
    // kvr-distridb goes first because it is a client of kvr-grouptalk.
    end_child(distridb_, SIGTERM);
    end_child(grouptalk_, SIGINT);
    std::string reports;
    if (!dir_.empty()) {
        // Read after both children have ended, so that reports written during their exit are
        // included, and before the directory is removed.
        std::istringstream lines(output());
        for (std::string line; std::getline(lines, line);)
            if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos)
                reports += line + "\n";
        std::error_code ignored;
        // remove_all does not follow symbolic links.
        std::filesystem::remove_all(dir_, ignored);
        // Makes the next stop(), such as the one in the destructor, return an empty report.
        dir_.clear();
    }
    return reports;
}

std::string DbDaemons::output() const {
    if (dir_.empty())
        return {};
    return "kvr-grouptalk:\n" + file_text(dir_ + "/grouptalk.out") + "\nkvr-distridb:\n" +
           file_text(dir_ + "/distridb.out");
}

} // namespace orvo_test
