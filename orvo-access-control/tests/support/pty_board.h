#pragma once

// A simulated board under a temporary ORVO_BOARD_ROOT: pseudo-terminals for
// the two coprocessor lines and the two user serial ports, the RS-485
// direction file and tmp/, laid out as the board simulator does.
#include "hal/hal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace board_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes bytes_of(std::string_view text);
std::string hex(const Bytes &bytes);

// The log of the test program; lines logged since the mark.
class LogTail {
  public:
    LogTail();
    std::string since() const;
    bool contains(const std::string &text) const { return since().find(text) != std::string::npos; }
    // Waits up to the deadline for the text to appear.
    bool wait_for(const std::string &text, std::chrono::milliseconds deadline = 3s) const;

  private:
    std::size_t mark_ = 0;
};

// One pseudo-terminal: the driver opens the slave through the symlink, the
// test holds the master.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    void open_raw();
    void close_master();
    ~Pty();
    void write(const Bytes &bytes) const;
    // Exactly count bytes, or fewer when the deadline passed.
    Bytes read(std::size_t count, std::chrono::milliseconds deadline = 2s) const;
    // Whatever arrives until the line has been quiet for the given time.
    Bytes read_quiet(std::chrono::milliseconds quiet = 150ms) const;
};

// Echoes every byte written to the slave back into it (a loopback plug),
// optionally dropping some.
class Echo {
  public:
    Echo(const Pty &pty, std::size_t drop_after = SIZE_MAX);
    ~Echo();

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the board told the rest of the daemon.
struct HookEvent {
    std::string kind; // "output", "input", "scenario", "restored"
    int number;
    bool state;
    std::string module;
    bool operator==(const HookEvent &) const = default;
};
void PrintTo(const HookEvent &event, std::ostream *os);

class HookRecorder {
  public:
    static HookRecorder &instance();
    void install();
    void clear();
    std::vector<HookEvent> events();
    bool wait_count(std::size_t count, std::chrono::milliseconds deadline = 3s);
    void add(HookEvent event);

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<HookEvent> events_;
};

inline constexpr const char *kModuleId = "0a1b2c3dorvhw002";

class BoardRoot : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the driver over the ptys and installs its table.
    void start_board();
    // The front panel's threads and their LED frames: off unless a test of
    // the panel asks for them.
    bool front_panel = false;
    std::string path(const std::string &relative) const { return root + "/" + relative; }
    std::string read_text(const std::string &relative) const;
    void write_file(const std::string &relative, const Bytes &bytes) const;

    std::string root;
    Pty coproc1, coproc2, serial1, serial2;
    hal_board_ops ops{};
    bool started = false;
};

} // namespace board_test
