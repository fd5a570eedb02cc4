#pragma once

// Helpers of the in-process tests: the logger pointed at a file of the
// test's own, files and commands; temporary directories come from the
// shared test support.

#include <temp_dir.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Messages (without the line prefix) written since the last call.
    std::vector<std::string> take();
    // Whether one of the messages written since the last take() is `message`.
    bool wrote(const std::string &message);

  private:
    std::filesystem::path path_;
    size_t seen_ = 0;
    std::vector<std::string> unread_;
    void read();
};

using test_support::TempDir;

std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);
// Standard output of a command run through the shell; fails the test on a
// non-zero exit.
std::string run_command(const std::string &command);

std::string hex(std::span<const uint8_t> bytes);
std::span<const uint8_t> bytes_of(std::string_view text);
