/*
 * Runs a real broker as a child process and drives the MQTT client against it. The broker object
 * picks a port, writes its configuration into a temporary directory, spawns the program and polls
 * the port until a connection succeeds. The client object owns the socket and buffers that the C
 * client works on, and opens connections only in its reconnect callback, so a test has to keep
 * calling sync for anything to happen. Received messages and broker log text are what tests wait
 * on, with deadlines.
 */
#pragma once

// A private mosquitto per test on a free loopback port, and a client that
// reaches it over TCP the way the daemons do.

#include <mqtt/mqtt_client.h>

#include "mqtt_test_support.h"
#include "send_queue.h"

#include <libtul/handles.hpp>

#include "temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace mqtt_test {

// A file that cannot be opened reads as an empty string, so polling a log that does not exist yet
// simply finds nothing.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Started as root, the broker drops to its own user and must still read
// what is here.
class TempDir : public test_support::TempDir {
  public:
    TempDir() : test_support::TempDir("mqtt-test") {
        if (!ok())
            throw std::runtime_error("mkdtemp");
        ::chmod(str().c_str(), 0755);
    }
};

// Binding to port 0 lets the kernel choose a free port, and getsockname reads the choice back. The
// probe socket closes on return, which frees the port for the broker to bind.
inline int free_loopback_port() {
    tul::UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

// A child process from an argument vector, its output in files; killed if
// still running when the owner goes.
class Process {
  public:
    // The child's standard streams are set up by file actions before its program runs. Both output
    // files are truncated, so a second process with the same paths replaces the earlier text.
    Process(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        // The argument array must end in a null pointer. Its entries point into the caller's
        // strings, which stay alive during the spawn call. posix_spawn does not search PATH, so
        // the first argument has to be a full path.
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() { stop(); }

    bool started() const { return pid_ > 0; }
    bool running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        // WNOHANG makes this a poll. Once the child is reaped its number may be given to another
        // process, so pid_ is cleared at that moment and no later signal can reach a stranger; the
        // status is kept for wait().
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            status_ = status;
            return false;
        }
        return true;
    }
    // The exit status, or -1 when it did not end within the deadline.
    int wait(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // An exit code is returned as it is and a signal as 128 plus its number, so exit(3) gives
        // 3 and SIGKILL gives 128 + 9 = 137. A process that never started would give 0 here, so
        // check started() first.
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    // As a crash: no goodbye to anyone, unread input thrown away.
    void kill_now() {
        // The check also reaps a child that has already ended, so the signal goes only to one
        // still held.
        if (!running())
            return;
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
    void stop() {
        if (!running())
            return;
        ::kill(pid_, SIGTERM);
        // SIGTERM gets five seconds before SIGKILL. The second wait reaps the killed child, so no
        // zombie is left behind.
        if (wait(std::chrono::seconds(5)) < 0 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(5));
        }
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// Runs a tool to its end; its standard output, or none on failure.
inline std::optional<std::string> run_tool(const std::vector<std::string> &argv, const TempDir &dir,
                                           std::chrono::milliseconds within = std::chrono::seconds(5)) {
    Process tool(argv, dir.file("tool.out"), dir.file("tool.err"));
    // A timeout returns -1 and so counts as failure too; leaving the function then destroys the
    // Process, which ends the tool.
    if (!tool.started() || tool.wait(within) != 0)
        return std::nullopt;
    return read_file(dir.file("tool.out"));
}

// Stands outside the class that uses it because C++ does not let a nested struct's member
// initializers serve a default argument of the enclosing class.
struct MosquittoOptions {
    bool allow_anonymous = true;
    std::string user; // with a password file holding this user
    std::string password;
};

// The port is chosen once at construction, so a broker stopped and started again comes back where
// its clients expect it. The log is truncated at each start, and log() then shows only the latest
// run.
class Mosquitto {
  public:
    using Options = MosquittoOptions;

    explicit Mosquitto(Options options = {}) : options_(std::move(options)), port_(free_loopback_port()) {}

    int port() const { return port_; }
    const TempDir &dir() const { return dir_; }
    std::string log() const { return read_file(dir_.file("mosquitto.log")); }

    // Starts it and waits until it accepts connections.
    bool start() {
        std::ofstream config(dir_.file("mosquitto.conf"));
        config << "listener " << port_ << " 127.0.0.1\n"
               << "allow_anonymous " << (options_.allow_anonymous ? "true" : "false") << "\n"
               << "persistence false\n"
               << "log_dest stderr\n"
               << "log_type all\n";
        // The password tool must finish before the broker starts, since the configuration names
        // the file it creates. The mode is widened so that the broker can read it after giving up
        // root.
        if (!options_.user.empty()) {
            if (!run_tool(
                    {"/usr/bin/mosquitto_passwd", "-b", "-c", dir_.file("passwd"), options_.user, options_.password},
                    dir_))
                return false;
            ::chmod(dir_.file("passwd").c_str(), 0644);
            config << "password_file " << dir_.file("passwd") << "\n";
        }
        // Closing writes out the buffered text; the broker reads the file as soon as it is
        // spawned.
        config.close();
        // The new process is spawned before the assignment destroys an old one, so a restart needs
        // stop() or kill() first to free the port.
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")},
            dir_.file("mosquitto.out"), dir_.file("mosquitto.log"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // A broker that exits early, for example over its configuration, fails the start at
            // once and does not use up the five seconds.
            if (!process_->running())
                return false;
            if (accepts())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop() { process_.reset(); }
    void kill() {
        if (process_)
            process_->kill_now();
        process_.reset();
    }

    // mosquitto_pub / mosquitto_sub speaking MQTT 3.1.1 to this broker.
    std::vector<std::string> tool(const std::string &name, std::vector<std::string> args) const {
        std::vector<std::string> argv{"/usr/bin/" + name, "-V", "mqttv311",           "-h",
                                      "127.0.0.1",        "-p", std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // The log is looked at before the clock, so even a zero deadline gets one check.
    bool log_contains(const std::string &text, std::chrono::milliseconds within = std::chrono::seconds(5)) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        do {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

  private:
    bool accepts() const {
        tul::UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Only a TCP connection is made, with no MQTT packet sent; the probe closes on return.
        return probe && ::connect(probe.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }

    Options options_;
    TempDir dir_;
    int port_;
    // Declared last and so destroyed first: the broker has ended before its directory is removed.
    std::unique_ptr<Process> process_;
};

// The owner side over TCP, as the daemons build it: every reconnect closes
// the old socket, connects a new one to the broker, reinits, connects and
// subscribes. A connection that cannot be made leaves the client in its
// error state for the next sync to try again.
class BrokerClient {
  public:
    struct Options {
        int port = 0;
        std::string client_id = "orvo-access-control";
        std::uint16_t keep_alive = 400;
        std::size_t send_size = 16384;
        std::size_t recv_size = 16384;
        std::vector<std::pair<std::string, int>> subscriptions;
    };

    // The buffers take their sizes from the member, as the parameter of the same name has been
    // moved from by then; this needs the member declared before them. The client keeps a pointer
    // to this object, which therefore must stay at its address.
    explicit BrokerClient(Options options)
        : options(std::move(options)), send_buffer_(this->options.send_size), recv_buffer_(this->options.recv_size) {
        mqtt_client_init(&client, &BrokerClient::reconnect, this, &BrokerClient::publish, this);
    }

    int sync() { return mqtt_client_sync(&client); }

    // Syncs every few milliseconds until done() holds; the results other
    // than MQTT_OK are collected.
    bool sync_until(const std::function<bool()> &done, std::chrono::milliseconds within = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            const int result = sync();
            // Errors do not end the loop, because a later sync may reconnect; tests can inspect
            // them afterwards.
            if (result != MQTT_OK)
                errors.push_back(result);
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Connected, and nothing waits for an acknowledgement.
    bool settled() {
        std::lock_guard<std::mutex> guard(client.lock);
        // An empty queue does not count as settled, so a client that has not sent anything yet is
        // not taken for connected.
        if (client.error != MQTT_OK || client.queue.count == 0)
            return false;
        for (std::size_t i = 0; i < client.queue.count; ++i)
            if (mqtt_detail::queue_at(client.queue, i).state != MQTT_QUEUED_COMPLETE)
                return false;
        return true;
    }

    std::vector<Received> received() {
        std::lock_guard<std::mutex> guard(received_lock_);
        return received_;
    }
    bool has_received(std::size_t count) { return received().size() >= count; }

    mqtt_client client;
    Options options;
    std::string user;
    std::string password;
    int reconnects = 0;
    int failed_connections = 0;
    std::vector<int> errors;

  private:
    static void reconnect(mqtt_client *client, void *self_pointer) {
        auto &self = *static_cast<BrokerClient *>(self_pointer);
        // Counts each call, the first connection included, whether or not it succeeds.
        ++self.reconnects;
        self.socket_.reset();
        // Until reinit supplies a new descriptor, the client must not hold the number of the
        // closed one, which the next socket may reuse.
        client->socket = -1;
        tul::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(self.options.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The socket is still blocking during connect, so the result is known here; non-blocking
        // mode is set only afterwards, so that a sync does not hang waiting for input.
        if (!fd || ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
            ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
            ++self.failed_connections;
            return;
        }
        // This object keeps ownership and hands the client just the descriptor number, so the
        // socket lives until the next reconnect or destruction.
        self.socket_ = std::move(fd);
        mqtt_client_reinit(client, self.socket_.get(), self.send_buffer_.data(), self.send_buffer_.size(),
                           self.recv_buffer_.data(), self.recv_buffer_.size());
        const int connected =
            mqtt_client_connect(client, self.options.client_id.c_str(), nullptr, nullptr, 0,
                                self.user.empty() ? nullptr : self.user.c_str(),
                                self.password.empty() ? nullptr : self.password.c_str(), 0, self.options.keep_alive);
        if (connected != MQTT_OK) {
            ++self.failed_connections;
            return;
        }
        // Subscribing after the connect call keeps the packets in protocol order, and repeating it
        // here renews the subscriptions on each new connection.
        for (const auto &[topic, qos] : self.options.subscriptions)
            mqtt_client_subscribe(client, topic.c_str(), qos);
    }
    static void publish(void *self_pointer, const mqtt_publish_message *message) {
        auto &self = *static_cast<BrokerClient *>(self_pointer);
        // The list has its own lock, so received() can be called without taking the client's.
        std::lock_guard<std::mutex> guard(self.received_lock_);
        self.received_.push_back(copy_message(*message));
    }

    std::vector<std::uint8_t> send_buffer_;
    std::vector<std::uint8_t> recv_buffer_;
    tul::UniqueFd socket_;
    std::mutex received_lock_;
    std::vector<Received> received_;
};

} // namespace mqtt_test
