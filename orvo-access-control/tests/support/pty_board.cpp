// A simulated board under a temporary ORVO_BOARD_ROOT: pseudo-terminals for
// the coprocessor lines and the user serial ports.
#include "pty_board.h"

#include "hal/orvhw002/orvhw002.h"

#include <libtul/log.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace board_test {

namespace {

// Builds a board out of pseudo-terminals and plain files under a temporary root, so that the
// hardware layer runs without hardware. Tests play the far end of each line through the master
// side, by hand or with an echo thread, and observe the results through recorded hooks and the
// log. The fixture must prepare the links, the environment variable and the hooks before the board
// is started.
std::string log_path() {
    // The static initializer runs once per process, so the log is set up on first use and later
    // calls only return the path. The process id keeps test programs running side by side apart.
    static const std::string path = [] {
        std::string p = std::filesystem::temp_directory_path().string() + "/hal-test-" + std::to_string(getpid()) +
                        ".log";
        tul_log_setup("D", p.c_str());
        return p;
    }();
    return path;
}

std::string log_text() {
    tul_log_flush();
    std::fflush(nullptr);
    std::ifstream in(log_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int64_t remaining_ms(std::chrono::steady_clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
}

} // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex(const Bytes &bytes) {
    std::string out;
    // Room for two digits, a space and the terminator. Bytes 0A and FF give "0A FF" once the last
    // space is removed.
    char cell[4];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "%02X ", b);
        out += cell;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

LogTail::LogTail() : mark_(log_text().size()) {}

std::string LogTail::since() const {
    const std::string text = log_text();
    // If the log has become shorter than the mark, the whole text is returned, as the mark no
    // longer means anything.
    return mark_ <= text.size() ? text.substr(mark_) : text;
}

bool LogTail::wait_for(const std::string &text, std::chrono::milliseconds deadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!contains(text)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void Pty::open_raw() {
    char name[256] = {};
    termios raw{};
    // Raw mode turns off echo, line editing and newline translation, so binary frames pass
    // unchanged.
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
    // The slave descriptor stays open here too. Without it, reads on the master would fail with
    // EIO on Linux whenever the board has its end closed.
    slave_path = name;
}

void Pty::close_master() {
    if (master >= 0)
        ::close(master);
    // Marks it closed, so the destructor does not close a number that may since have been reused.
    master = -1;
}

Pty::~Pty() {
    close_master();
    if (slave >= 0)
        ::close(slave);
}

void Pty::write(const Bytes &bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

Bytes Pty::read(std::size_t count, std::chrono::milliseconds deadline) const {
    Bytes out;
    // One deadline covers the whole read, however many pieces arrive. On timeout or error the
    // bytes so far are returned, so callers must check the size.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (out.size() < count) {
        const int64_t left = remaining_ms(end);
        if (left <= 0)
            break;
        pollfd waiting{master, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) <= 0)
            break;
        uint8_t buffer[256];
        // Never takes more than was asked for; later bytes stay queued for the next read.
        const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0)
            break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

Bytes Pty::read_quiet(std::chrono::milliseconds quiet) const {
    Bytes out;
    for (;;) {
        pollfd waiting{master, POLLIN, 0};
        // The quiet time starts anew after each piece, so this returns only once the line has been
        // silent that long.
        if (::poll(&waiting, 1, static_cast<int>(quiet.count())) <= 0)
            return out;
        uint8_t buffer[256];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            return out;
        out.insert(out.end(), buffer, buffer + n);
    }
}

Echo::Echo(const Pty &pty, std::size_t drop_after) {
    // The thread uses the descriptor by number, so the Pty must stay open until this object is
    // gone. It also takes the input, so nothing else should read the same master meanwhile.
    const int master = pty.master;
    thread_ = std::thread([this, master, drop_after] {
        std::size_t echoed = 0;
        while (!stop_.load()) {
            pollfd waiting{master, POLLIN, 0};
            // The short timeout lets the thread notice the stop flag within about 20 ms, which
            // bounds the join in the destructor.
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            uint8_t buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                return;
            // The count runs across reads. With drop_after 3 and five bytes received, the first
            // three are echoed and the last two swallowed.
            for (ssize_t i = 0; i < n; ++i, ++echoed)
                if (echoed < drop_after && ::write(master, &buffer[i], 1) != 1)
                    return;
        }
    });
}

Echo::~Echo() {
    stop_.store(true);
    thread_.join();
}

void PrintTo(const HookEvent &e, std::ostream *os) {
    *os << e.kind << "(" << e.number << ", " << (e.state ? "true" : "false") << (e.module.empty() ? "" : ", ")
        << e.module << ")";
}

// The hooks are plain function pointers with no context argument, so they need one recorder they
// can reach from anywhere.
HookRecorder &HookRecorder::instance() {
    static HookRecorder recorder;
    return recorder;
}

void HookRecorder::add(HookEvent event) {
    {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(event));
    }
    // Notifying after the lock is released lets a woken waiter take it at once.
    changed_.notify_all();
}

void HookRecorder::install() {
    hal_hooks hooks{};
    hooks.output_event = [](int output, bool state) { instance().add({"output", output, state, ""}); };
    hooks.input_event = [](int input, bool state) { instance().add({"input", input, state, ""}); };
    hooks.input_scenarios = [](const char *module, int input, bool state) {
        instance().add({"scenario", input, state, module});
    };
    hooks.output_restored = [](const char *module, int output, bool state) {
        instance().add({"restored", output, state, module});
    };
    hal_set_hooks(hooks);
}

void HookRecorder::clear() {
    std::lock_guard guard(lock_);
    events_.clear();
}

std::vector<HookEvent> HookRecorder::events() {
    std::lock_guard guard(lock_);
    return events_;
}

bool HookRecorder::wait_count(std::size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock guard(lock_);
    // The condition is tested before waiting and after each wake-up, so events already recorded
    // count; more than the wanted number also passes.
    return changed_.wait_for(guard, deadline, [&] { return events_.size() >= count; });
}

void BoardRoot::SetUp() {
    // Called for its side effect: the log must point at the file before any board code writes to
    // it.
    log_path();
    char pattern[] = "/tmp/hal-board-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    namespace fs = std::filesystem;
    fs::create_directories(path("dev"));
    fs::create_directories(path("tmp"));
    fs::create_directories(path("sys/devices/platform/leds/leds/rs485dir"));
    write_file("sys/devices/platform/leds/leds/rs485dir/brightness", bytes_of("000"));
    const std::pair<Pty *, const char *> links[] = {
        {&coproc1, "dev/ttyS0"}, {&coproc2, "dev/ttyS1"}, {&serial1, "dev/ttyS2"}, {&serial2, "dev/ttyUSB0"}};
    for (const auto &[pty, name] : links) {
        // A fatal assertion inside open_raw only leaves that function; this wrapper makes set-up
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(pty->open_raw());
        fs::create_symlink(pty->slave_path, path(name));
    }
    setenv("ORVO_BOARD_ROOT", root.c_str(), 1);
    HookRecorder::instance().install();
    // The recorder outlives each test, so events of the previous one are dropped here.
    HookRecorder::instance().clear();
}

void BoardRoot::start_board() {
    // The identity comes first, as in the daemon's start-up.
    hal_set_board(kModuleId, hal_board_ops{});
    orvhw002_set_front_panel(front_panel);
    ASSERT_TRUE(orvhw002_start(&ops));
    // Set only after a successful start, so tear-down does not stop a board that never ran.
    started = true;
    // The identity is set again, now with the operations that the start filled in.
    hal_set_board(kModuleId, ops);
}

void BoardRoot::TearDown() {
    // The board stops before its operations, its root variable and its files are taken away.
    if (started)
        orvhw002_stop();
    hal_set_board("", hal_board_ops{});
    unsetenv("ORVO_BOARD_ROOT");
    std::error_code ignored;
    // The error code overload does not throw, so a failed removal does not fail the test.
    std::filesystem::remove_all(root, ignored);
}

std::string BoardRoot::read_text(const std::string &relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void BoardRoot::write_file(const std::string &relative, const Bytes &bytes) const {
    std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace board_test
