#pragma once

// What the module eventing tests share: a board table that records what it
// is asked to do, the messages that would be published, hooks that record
// their calls, a log file to read, and recording stand-ins for programs.
#include "olep/olep_internal.h"

#include "hal/hal.h"
#include "temp_dir.hpp"

#include <libtul/log.h>

#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace olep_test {

inline constexpr const char *kLocalModule = "0a1b2c3dorvhw002";
inline constexpr const char *kOtherModule = "99887766orvhw002";

// A file that does not exist reads as an empty string, so callers can poll for a file that has yet
// to be written.
inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls until done() holds or the deadline passes.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds within = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // The condition is tested before the clock, so it is checked even when the allowed time is
    // zero.
    do {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    // The condition may have come true during the last sleep, so it gets one more check after the
    // deadline.
    return done();
}

// Started as root, a broker drops to its own user and must still read here.
class TempDir : public test_support::TempDir {
  public:
    TempDir() : test_support::TempDir("olep-test") { ::chmod(str().c_str(), 0755); }
};

// One call the board was asked to make.
struct BoardCall {
    std::string operation; // "set", "pulse", "get_output", "get_input"
    int port;
    bool state;
    // Holds 0 for everything but a pulse, and reads are recorded with state false. An expected
    // call must carry the same fillers to compare equal.
    int duration;
    bool operator==(const BoardCall &) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BoardCall. A failed comparison then shows a call as, for example, set(2, 1, 0).
inline void PrintTo(const BoardCall &call, std::ostream *out) {
    *out << call.operation << "(" << call.port << ", " << call.state << ", " << call.duration << ")";
}

class RecordingBoard {
  public:
    static RecordingBoard &instance() {
        static RecordingBoard board;
        return board;
    }
    // Clears after setting the board, so port states must be given with set_input() and
    // set_output() after this call or they are lost.
    void install(const char *module_id = kLocalModule) {
        hal_board_ops ops{};
        ops.set_output_state = [](int output, bool state) { instance().record({"set", output, state, 0}); };
        // Recording and lookup take the mutex one after the other. It is not recursive, so holding
        // it across both calls would deadlock.
        ops.get_output_state = [](int output) {
            instance().record({"get_output", output, false, 0});
            return instance().output_state(output);
        };
        ops.set_output_pulse = [](int output, bool state, int duration) {
            instance().record({"pulse", output, state, duration});
        };
        ops.get_input_state = [](int input) {
            instance().record({"get_input", input, false, 0});
            return instance().input_state(input);
        };
        hal_set_board(module_id, ops);
        clear();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        inputs_.clear();
        outputs_.clear();
    }
    std::vector<BoardCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls other than state reads.
    std::vector<BoardCall> switches() {
        std::vector<BoardCall> result;
        for (const BoardCall &call : calls())
            if (call.operation == "set" || call.operation == "pulse")
                result.push_back(call);
        return result;
    }
    // The sign carries the state: input 3 is stored as 3 when on and as -3 when off. Port numbers
    // must therefore be above zero.
    void set_input(int input, bool state) {
        std::lock_guard lock(mutex_);
        inputs_.push_back(state ? input : -input);
    }
    // Sets what a later read of the output returns. A recorded set or pulse does not change that
    // value.
    void set_output(int output, bool state) {
        std::lock_guard lock(mutex_);
        outputs_.push_back(state ? output : -output);
    }

  private:
    void record(const BoardCall &call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    // Goes through the whole list without stopping at a match, so the latest entry for a port
    // wins: 3, -3, 3 reads as on for port 3. A port without an entry reads as off.
    static bool lookup(const std::vector<int> &states, int port) {
        bool value = false;
        for (int entry : states) {
            if (entry == port)
                value = true;
            else if (entry == -port)
                value = false;
        }
        return value;
    }
    bool input_state(int input) {
        std::lock_guard lock(mutex_);
        return lookup(inputs_, input);
    }
    bool output_state(int output) {
        std::lock_guard lock(mutex_);
        return lookup(outputs_, output);
    }

    // Guards the three vectors below.
    std::mutex mutex_;
    std::vector<BoardCall> calls_;
    std::vector<int> inputs_;
    std::vector<int> outputs_;
};

// What olep_send would have published.
struct Sent {
    std::string topic;
    std::string payload;
};

class SentMessages {
  public:
    static SentMessages &instance() {
        static SentMessages sent;
        return sent;
    }
    void capture() {
        // Empties the list before the sender is installed, so that no message sent through it is
        // thrown away.
        clear();
        olep_set_sender([](const char *topic, const char *payload, size_t length) {
            // Copies exactly length bytes, so the record depends neither on a terminating null nor
            // on the caller's buffer staying alive.
            instance().add({topic, std::string(payload, length)});
        });
    }
    // Removes the sender but keeps the recorded messages, which can still be read until the next
    // clear().
    void release() { olep_set_sender(nullptr); }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }
    std::vector<Sent> all() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Matches the topic exactly, without MQTT wildcards, and keeps the order of sending.
    std::vector<Sent> on(const std::string &topic) {
        std::vector<Sent> result;
        for (const Sent &sent : all())
            if (sent.topic == topic)
                result.push_back(sent);
        return result;
    }

  private:
    void add(Sent sent) {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(sent));
    }
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

// The payload as the compact JSON text of the parsed object, so that a
// check does not depend on spacing.
inline std::string compact(const std::string &payload) {
    json_object *object = json_tokener_parse(payload.c_str());
    // Text that does not parse comes back marked, so a failed comparison shows the payload itself.
    if (object == nullptr)
        return "<invalid: " + payload + ">";
    // The returned characters belong to the JSON object, so they are copied into a string before
    // json_object_put releases it.
    std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
    json_object_put(object);
    return text;
}

// The daemon's log in a file of the test's own.
class LogFile {
  public:
    explicit LogFile(const std::string &path) : path_(path) { tul_log_setup("D", path_.c_str()); }
    std::string text() const {
        // Lines still held in a buffer would be missing from the file, so the log and all open C
        // output streams are flushed before reading.
        tul_log_flush();
        std::fflush(nullptr);
        return read_text(path_);
    }
    bool contains(const std::string &line) const { return text().find(line) != std::string::npos; }
    std::size_t count(const std::string &line) const {
        const std::string all = text();
        std::size_t n = 0;
        // Continues behind each match, so matches do not overlap: "aa" occurs twice in "aaaa". The
        // text searched for must not be empty, because the search would then not advance.
        for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size()))
            ++n;
        return n;
    }
    // What was logged after mark (a length of text() taken earlier).
    std::string since(std::size_t mark) const {
        const std::string all = text();
        // A mark beyond the end means the log has become shorter since it was taken, and the whole
        // text is returned.
        return mark <= all.size() ? all.substr(mark) : all;
    }
    std::size_t mark() const { return text().size(); }
    // Reads the log again on each poll. Pass a mark() taken before the action as from, so that an
    // equal line logged earlier does not count.
    bool eventually_contains(const std::string &line, std::size_t from = 0,
                             std::chrono::milliseconds within = std::chrono::milliseconds(5000)) const {
        return eventually([&] { return since(from).find(line) != std::string::npos; }, within);
    }

  private:
    std::string path_;
};

// A directory of shell scripts standing in for system programs; each call
// appends "<name> <arguments>" to calls.log.
class FakePrograms {
  public:
    FakePrograms() { std::filesystem::create_directories(bin()); }
    std::string bin() const { return dir_.file("bin"); }
    std::string calls_path() const { return dir_.file("calls.log"); }
    // Writes a script that logs its call and ends with the given status. Apart from /bin/sh, named
    // by its full path, it uses just the shell's own echo and exit, so it also runs while PATH
    // holds nothing but the fakes. Arguments are joined by spaces, so the log does not show where
    // one ends and the next begins.
    void add(const std::string &name, int exit_status = 0, const std::string &dir = "") {
        const std::string path = (dir.empty() ? bin() : dir) + "/" + name;
        std::ofstream script(path);
        script << "#!/bin/sh\n"
               << "echo \"" << name << " $*\" >> '" << calls_path() << "'\n"
               << "exit " << exit_status << "\n";
        // The buffered text has to reach the file before anyone runs it.
        script.close();
        ::chmod(path.c_str(), 0755);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        // Before the first call there is no log file, which gives an empty list.
        std::istringstream in(read_text(calls_path()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    void clear() const { std::filesystem::remove(calls_path()); }
    const TempDir &dir() const { return dir_; }

  private:
    TempDir dir_;
};

// PATH holds only the fakes while it lives, so no real program can run.
class OnlyFakesOnPath {
  public:
    explicit OnlyFakesOnPath(const FakePrograms &fakes) {
        const char *old = std::getenv("PATH");
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        old_ = old ? old : "";
        ::setenv("PATH", fakes.bin().c_str(), 1);
    }
    ~OnlyFakesOnPath() { ::setenv("PATH", old_.c_str(), 1); }

  private:
    std::string old_;
};

} // namespace olep_test
