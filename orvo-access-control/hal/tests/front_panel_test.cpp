// The front panel's threads on the driver over pseudo-terminals: LED frames
// as they leave on the first coprocessor's line, buttons reported by it,
// every command run by recording fakes first on PATH (nothing is executed
// for real), the set-up access point asked of a listener of the test's own.
#include "pty_board.h"

#include "hal/hal.h"

#include <libtul/config.h>
#include <libtul/json_access.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace board_test {
namespace {

Bytes button(int which, bool pressed) {
    return {0xFF, 0x00, 0x11, static_cast<uint8_t>(5 + which), static_cast<uint8_t>(pressed ? 0xFF : 0x00)};
}

// A one-request HTTP listener on loopback: the request it got, answered 200.
class OneRequest {
  public:
    OneRequest() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneRequest() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    bool wait(std::chrono::milliseconds deadline) {
        std::unique_lock guard(lock_);
        return done_cv_.wait_for(guard, deadline, [this] { return done_; });
    }
    std::string request() {
        std::lock_guard guard(lock_);
        return request_;
    }

  private:
    void serve() {
        pollfd ready{fd_, POLLIN, 0};
        while (!stop_ && ::poll(&ready, 1, 100) == 0) {
        }
        if (stop_)
            return;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string got;
        char chunk[4096];
        // Head and body: the body is short and comes with the head or right after.
        for (int rounds = 0; rounds < 20 && got.find("}") == std::string::npos; ++rounds) {
            pollfd in{client, POLLIN, 0};
            if (::poll(&in, 1, 200) <= 0)
                continue;
            ssize_t n = ::read(client, chunk, sizeof chunk);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
        std::lock_guard guard(lock_);
        request_ = got;
        done_ = true;
        done_cv_.notify_all();
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::string request_;
};

class FrontPanelTest : public BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        bin_ = path("bin");
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(path("init.d"));
        record_ = path("commands");
        // Every program the panel may run records its arguments; those the
        // status sources read print what a test put in their files.
        for (const char *name : {"reboot", "uci", "firstboot", "umount", "killall", "wifi", "ifconfig"})
            fake(bin_ + "/" + name, name);
        fake(path("init.d/network"), "network");
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
        setenv("ORVO_INIT_D_DIR", path("init.d").c_str(), 1);
        front_panel = true;
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("ORVO_INIT_D_DIR");
        BoardRoot::TearDown();
    }

    void fake(const std::string &file, const std::string &name) {
        std::ofstream(file) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << record_ << "'\n"
                            << "[ -f '" << root << "/out-" << name << "' ] && cat '" << root << "/out-" << name
                            << "'\nexit 0\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    void output_of(const std::string &name, const std::string &text) {
        std::ofstream(path("out-" + name)) << text;
    }
    std::vector<std::string> commands() {
        std::ifstream in(record_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("wifi", 0) != 0 && line.rfind("ifconfig", 0) != 0 && line.rfind("uci get", 0) != 0 &&
                line.rfind("killall", 0) != 0)
                lines.push_back(line);
        return lines;
    }
    // LED frames read from the first line for the given time: per LED its
    // states in order.
    std::map<int, std::string> leds_for(std::chrono::milliseconds span) {
        std::map<int, std::string> seen;
        const auto end = std::chrono::steady_clock::now() + span;
        Bytes pending;
        while (std::chrono::steady_clock::now() < end) {
            Bytes got = coproc1.read(6, 50ms);
            pending.insert(pending.end(), got.begin(), got.end());
            while (pending.size() >= 6) {
                EXPECT_EQ(pending[2], 0x0A) << hex(pending);
                seen[pending[4]] += pending[5] ? '1' : '0';
                pending.erase(pending.begin(), pending.begin() + 6);
            }
        }
        return seen;
    }

    std::string bin_, record_, old_path_;
};

TEST_F(FrontPanelTest, LedsShowTheStateAndBlinkByMode) {
    // WAN carrier up, no tunnel, no Wi-Fi, no modem.
    std::filesystem::create_directories(path("sys/class/net/wan"));
    std::ofstream(path("sys/class/net/wan/carrier")) << "1\n";
    start_board();
    const std::map<int, std::string> seen = leds_for(2200ms);
    // LED 1 (no tunnel) blinks in mode 3: on, off, on... every 200 ms.
    ASSERT_TRUE(seen.count(1));
    EXPECT_GE(seen.at(1).size(), 8u);
    for (size_t i = 1; i < seen.at(1).size(); ++i)
        EXPECT_NE(seen.at(1)[i], seen.at(1)[i - 1]) << seen.at(1);
    // LEDs 2 (WAN), 5 and 6 are switched on once; 3 and 4 off once.
    EXPECT_EQ(seen.count(2) ? seen.at(2) : "", "1");
    EXPECT_EQ(seen.count(3) ? seen.at(3) : "", "0");
    EXPECT_EQ(seen.count(4) ? seen.at(4) : "", "0");
    EXPECT_EQ(seen.count(5) ? seen.at(5) : "", "1");
    EXPECT_EQ(seen.count(6) ? seen.at(6) : "", "1");

    json_object *state = json_object_new_object();
    ASSERT_TRUE(hal_get_panel_state(state));
    std::int64_t setup_mode = -1;
    EXPECT_TRUE(tul::json::read_int64(state, "setup_mode", setup_mode));
    EXPECT_EQ(setup_mode, 0);
    json_object_put(state);
}

TEST_F(FrontPanelTest, HoldingAThreeSecondsRebootsThroughTheRunner) {
    LogTail log;
    start_board();
    coproc1.write(button(0, true));
    ASSERT_TRUE(log.wait_for("Performing system reboot", 5s)) << log.since();
    coproc1.write(button(0, false));
    for (int i = 0; i < 40 && commands().empty(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(commands(), (std::vector<std::string>{"reboot "}));
}

TEST_F(FrontPanelTest, SetUpModeIsEnteredSteppedAndSavedToTheAccessPoint) {
    // Wired only, static WAN: B held 3 s enters set-up mode 2; one press of
    // A steps to 3; B held 5 s saves it, which opens the set-up access
    // point through the network manager with the configured password.
    output_of("uci", "static\n");
    OneRequest manager;
    ASSERT_GT(manager.port(), 0);
    std::ofstream(path("panel.json")) << "{\"network_manager_port\": " << manager.port()
                                      << ", \"setup_ap_password\": \"installer \\\"choice\\\"\"}";
    ASSERT_TRUE(tul_config_load(path("panel.json").c_str()));
    LogTail log;
    start_board();
    coproc1.write(button(1, true));
    ASSERT_TRUE(log.wait_for("Entered in setup mode 2", 5s)) << log.since();
    coproc1.write(button(1, false));
    coproc1.write(button(0, true));
    ASSERT_TRUE(log.wait_for("Changed LED mode (3)", 2s)) << log.since();
    coproc1.write(button(0, false));
    coproc1.write(button(1, true));
    ASSERT_TRUE(log.wait_for("Saving setup mode to 3", 7s)) << log.since();
    coproc1.write(button(1, false));
    ASSERT_TRUE(manager.wait(5s)) << log.since();
    const std::string request = manager.request();
    EXPECT_EQ(request.rfind("POST /network/wlanconfignetwork HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\n\r\n{\"enabled\":true,\"password\":\"installer \\\"choice\\\"\"}"),
              std::string::npos)
        << request;
    // Mode 3 runs no command; nothing else ran either.
    EXPECT_TRUE(commands().empty());
    json_object *state = json_object_new_object();
    ASSERT_TRUE(hal_get_panel_state(state));
    std::string last_action;
    EXPECT_TRUE(tul::json::read_text(state, "last_action", last_action));
    EXPECT_EQ(last_action, "setup mode saved");
    json_object_put(state);
}

TEST_F(FrontPanelTest, SavingSetUpModeTwoSwitchesTheWanToTheStaticAddress) {
    output_of("uci", "static\n");
    LogTail log;
    start_board();
    coproc1.write(button(1, true));
    ASSERT_TRUE(log.wait_for("Saving setup mode to 2", 7s)) << log.since();
    coproc1.write(button(1, false));
    for (int i = 0; i < 60 && commands().size() < 5; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(commands(), (std::vector<std::string>{"uci set network.wan.proto=static",
                                                    "uci set network.wan.ipaddr=192.168.60.1",
                                                    "uci set network.wan.netmask=255.255.255.0", "uci commit",
                                                    "network reload"}));
}

} // namespace
} // namespace board_test
