#include "cycle/cycle.h"

#include "keys/keys.h"
#include "log/logger.h"
#include "platform/node.h"
#include "platform/requests.h"
#include "status/status_file.h"
#include "tunnel/signals.h"
#include "tunnel/ssh.h"

#include <libnimbra-api/device.h>
#include <libnimbra-api/error.h>
#include <libtul/system.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace connector {
namespace {

constexpr int kRebootAfterFailures = 10;
constexpr int64_t kMonitorIntervalMs = 5000;
constexpr int64_t kTerminateTimeoutMs = 5000;
constexpr int64_t kRebootTimeoutMs = 60000;

enum class Outcome { again, exit_ok, exit_failure };

class Cycle {
public:
    explicit Cycle(const Settings &settings) : s_(settings) {}

    Outcome once() {
        if (!wait_for_flag() || !wait_for_platform() || !prepare_keys())
            return Outcome::exit_ok;
        Node node;
        if (!request_node(node))
            return Outcome::exit_ok;
        return start_and_monitor(node);
    }

private:
    void status(Step step) { status_write(s_.ipc_path, step); }

    // The whole interval unless asked to end; false then.
    bool pause(int64_t ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return true;
            const int sig = signals_wait(left);
            if (sig == SIGTERM || sig == SIGINT) {
                CLOG_INFO("KVR-Connector received signal to exit (%d)\n", sig);
                return false;
            }
        }
    }

    void count_failure() {
        ++failures_;
        CLOG_WARNING("Nimbra connection failed for %d consecutive times\n", failures_);
        if (s_.reboot_after_fail && failures_ >= kRebootAfterFailures) {
            CLOG_ERROR("Rebooting system after too many failed connections\n");
            const char *argv[] = {"reboot", nullptr};
            if (!tul_system_run(argv, nullptr, 0, kRebootTimeoutMs, nullptr))
                CLOG_ERROR("Failed to reboot system\n");
        }
    }

    bool wait_for_flag() {
        status(STEP_WAIT_FLAG);
        while (!nb_device_get_nimbra_active()) {
            CLOG_INFO("The Nimbra activation flag is not set, blocking\n");
            if (!pause(s_.retry_wait_ms))
                return false;
        }
        CLOG_INFO("The Nimbra activation flag is set, continue\n");
        return true;
    }

    bool wait_for_platform() {
        status(STEP_CHECK_PLATFORM);
        while (!platform_hello()) {
            CLOG_WARNING("The Nimbra IoT platform service is not reachable, no internet?\n");
            count_failure();
            if (!pause(s_.retry_wait_ms))
                return false;
        }
        CLOG_INFO("The Nimbra IoT platform service is reachable\n");
        return true;
    }

    bool prepare_keys() {
        status(STEP_PREPARE_KEYS);
        while (!keys_install_from_flash(s_)) {
            CLOG_WARNING("No valid SSH keys could be read from flash, generating new ones.\n");
            std::string public_key;
            while (!keys_generate(s_, public_key)) {
                CLOG_ERROR("Generating SSH keys failed, retrying in 5 seconds\n");
                if (!pause(s_.retry_wait_ms))
                    return false;
            }
            while (!platform_register_key(public_key)) {
                CLOG_ERROR("Could not sync new SSH keys with Nimbra, retrying in 5 seconds\n");
                count_failure();
                if (!pause(s_.retry_wait_ms))
                    return false;
            }
        }
        return true;
    }

    bool request_node(Node &node) {
        status(STEP_REQUEST_NODE);
        for (;;) {
            std::string answer;
            const long code = platform_connect(answer);
            NodeAnswer parsed = code == 200 ? parse_node(answer, node) : NodeAnswer::malformed;
            if (code == 200 && parsed == NodeAnswer::no_access)
                CLOG_WARNING("This device doesn't have Nimbra platform access\n");
            else if (code == 200 && parsed == NodeAnswer::malformed)
                CLOG_ERROR("The Nimbra platform sent a malformed response\n");
            if (parsed == NodeAnswer::ok) {
                if (ssh_write_known_hosts(s_.known_hosts_file, node))
                    return true;
                CLOG_ERROR("Could not write '%s'\n", s_.known_hosts_file.c_str());
            }
            CLOG_ERROR("The Nimbra platform is not assigning a node, not connecting\n");
            count_failure();
            if (!pause(s_.retry_wait_ms))
                return false;
        }
    }

    Outcome start_and_monitor(const Node &node) {
        status(STEP_START_TUNNEL);
        char type_id[NB_DEVICE_TYPE_ID_SIZE] = {};
        char device_id[NB_DEVICE_ID_SIZE] = {};
        if (!nb_device_get_type_id(type_id)) {
            CLOG_ERROR("Could not read device type ID from flash\n");
            return Outcome::exit_failure;
        }
        if (!nb_device_get_device_id(device_id)) {
            CLOG_ERROR("Could not read device ID from flash\n");
            return Outcome::exit_failure;
        }
        const SshStart start = ssh_start(ssh_arguments(s_, node, type_id, device_id));
        if (start.fork_failed) {
            CLOG_ERROR("Could not fork parent process: %s\n", std::strerror(start.error));
            return Outcome::exit_failure;
        }
        if (start.pid < 0) {
            // ssh could not be started at all: a failure like an unreachable
            // platform, retried and counted, never taken for a tunnel.
            CLOG_ERROR("Nimbra connection failed with error: %s\n", std::strerror(start.error));
            count_failure();
            return pause(s_.retry_wait_ms) ? Outcome::again : Outcome::exit_ok;
        }
        ssh_remember(s_, start.pid);
        status(STEP_TUNNEL_RUNNING);
        failures_ = 0;
        CLOG_INFO("Nimbra connection established with pid: %d\n", static_cast<int>(start.pid));
        const Outcome outcome = monitor(start.pid);
        ssh_forget(s_);
        return outcome;
    }

    Outcome monitor(pid_t pid) {
        for (;;) {
            CLOG_DEBUG("Checking Nimbra connection with PID: %d\n", static_cast<int>(pid));
            int wait_status = 0;
            const pid_t got = ::waitpid(pid, &wait_status, WNOHANG);
            if (got == pid) {
                CLOG_WARNING("The Nimbra connection is no longer working, taking action: %d\n", wait_status);
                std::string message;
                const SshEnd end = ssh_end_action(wait_status, message);
                if (end == SshEnd::exit) {
                    CLOG_WARNING("%s", message.c_str());
                    return Outcome::exit_ok;
                }
                CLOG_WARNING("%s", message.c_str());
                // Paced, so that a node that drops every connection is not
                // hammered.
                return pause(s_.retry_wait_ms) ? Outcome::again : Outcome::exit_ok;
            }
            CLOG_DEBUG("New SSH connection check in %d seconds\n", static_cast<int>(kMonitorIntervalMs / 1000));
            const int sig = signals_wait(kMonitorIntervalMs);
            if (sig == SIGTERM || sig == SIGINT) {
                CLOG_INFO("KVR-Connector received signal to exit (%d)\n", sig);
                if (!ssh_terminate(pid, kTerminateTimeoutMs))
                    CLOG_ERROR("Could not kill the Nimbra connection: %s\n", std::strerror(errno));
                return Outcome::exit_ok;
            }
        }
    }

    const Settings &s_;
    int failures_ = 0;
};

} // namespace

int cycle_run(const Settings &settings) {
    platform_setup(settings.nimbra_address, settings.ca_file);
    Cycle cycle(settings);
    for (;;) {
        switch (cycle.once()) {
        case Outcome::again:
            continue;
        case Outcome::exit_ok:
            return 0;
        case Outcome::exit_failure:
            return 1;
        }
    }
}

} // namespace connector
