#include "tunnel/ssh.h"

#include "keys/keys.h"
#include "log/logger.h"
#include "tunnel/signals.h"

#include <libtul/handles.hpp>
#include <libtul/system.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace connector {

std::vector<std::string> ssh_arguments(const Settings &s, const Node &node, const std::string &type_id,
                                       const std::string &device_id) {
    return {
        s.ssh_path,
        "-p", std::to_string(node.server_port),
        "-R", "0.0.0.0:" + std::to_string(node.port) + ":localhost:" + std::to_string(s.local_port),
        "-i", s.identity_file,
        "-N",
        "-o", "ServerAliveInterval 30",
        "-o", "ServerAliveCountMax 2",
        "-o", "HostKeyAlgorithms=+ssh-rsa",
        "-o", "PubkeyAcceptedKeyTypes=+ssh-rsa",
        // Only the host key the platform named, never a prompt, and no
        // tunnel reported as running when the node refused the forward.
        "-o", "UserKnownHostsFile " + s.known_hosts_file,
        "-o", "StrictHostKeyChecking yes",
        "-o", "BatchMode yes",
        "-o", "ExitOnForwardFailure yes",
        type_id + "." + device_id + "@" + node.ipv4,
    };
}

SshStart ssh_start(const std::vector<std::string> &arguments) {
    SshStart start;
    std::vector<char *> argv;
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        start.fork_failed = true;
        start.error = errno;
        return start;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        start.fork_failed = true;
        start.error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return start;
    }
    if (pid == 0) {
        ::close(report[0]);
        signals_reset_in_child();
        ::execv(argv[0], argv.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        start.error = error;
        return start;
    }
    start.pid = pid;
    return start;
}

SshEnd ssh_end_action(int status, std::string &message) {
    char text[160];
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGINT || sig == SIGKILL || sig == SIGTERM) {
            std::snprintf(text, sizeof text, "OpenSSH exited on signal %d, KVR-Connector will also exit\n", sig);
            message = text;
            return SshEnd::exit;
        }
        std::snprintf(text, sizeof text, "OpenSSH exited on signal %d, restarting the Nimbra connection\n", sig);
        message = text;
        return SshEnd::restart;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 1 || code == 255) {
        std::snprintf(text, sizeof text, "OpenSSH exited with error status %d, restarting the Nimbra connection\n",
                      code);
        message = text;
        return SshEnd::restart;
    }
    std::snprintf(text, sizeof text, "OpenSSH exited with status %d, KVR-Connector is exiting\n", code);
    message = text;
    return SshEnd::exit;
}

bool ssh_write_known_hosts(const std::string &path, const Node &node) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 && (!tul_system_mkdir(dir.c_str()) || ::chmod(dir.c_str(), 0700) != 0))
            return false;
    }
    return keys_write_file(path, known_hosts_line(node), 0644);
}

namespace {

// The program behind a pid, without following anything but /proc.
std::string exe_of(pid_t pid) {
    char buffer[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string real_path(const std::string &path) {
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

} // namespace

void ssh_kill_previous(const Settings &s) {
    std::ifstream in(s.ssh_pid_file);
    long pid = 0;
    if (!(in >> pid) || pid <= 1)
        return;
    const std::string exe = exe_of(static_cast<pid_t>(pid));
    if (!exe.empty() && exe == real_path(s.ssh_path)) {
        CLOG_INFO("Ending the tunnel left by an earlier run (pid %ld)\n", pid);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ::unlink(s.ssh_pid_file.c_str());
}

void ssh_remember(const Settings &s, pid_t pid) {
    const std::string text = std::to_string(pid) + "\n";
    if (!tul_system_write_file_atomic(s.ssh_pid_file.c_str(), text.data(), text.size()))
        CLOG_WARNING("Could not write the tunnel pid file '%s'\n", s.ssh_pid_file.c_str());
}

void ssh_forget(const Settings &s) { ::unlink(s.ssh_pid_file.c_str()); }

bool ssh_terminate(pid_t pid, int64_t timeout_ms) {
    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    return ::waitpid(pid, &status, 0) == pid;
}

} // namespace connector
