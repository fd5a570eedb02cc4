#pragma once

// Helpers of the in-process tests: the logger pointed at a file of the
// test's own, temporary directories, files and commands.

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

// A fresh directory removed at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);
// Standard output of a command run through the shell; fails the test on a
// non-zero exit.
std::string run_command(const std::string &command);

std::string hex(std::span<const uint8_t> bytes);
std::span<const uint8_t> bytes_of(std::string_view text);
