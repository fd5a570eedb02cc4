#pragma once

// What the base library's tests share: files, commands run as oracles, a
// scratch directory and a capture of the process-wide logger.

#include <libtul/log.h>

#include <gtest/gtest.h>

#include <shell_command.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tul_test {

inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void write_file(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using CommandResult = test_support::ShellResult;
inline CommandResult run_command(const std::string &command) { return test_support::shell(command); }

// Sends the logger to a file for as long as it lives and hands out the
// lines written since the last call, as "LEVEL TAG message".
class LogCapture {
  public:
    explicit LogCapture(std::string path) : path_(std::move(path)) { tul_log_setup("D", path_.c_str()); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    ~LogCapture() { tul_log_setup("D", "stdout"); }

    std::vector<std::string> messages() {
        // The logger leaves a file's buffer to stdio.
        fflush(nullptr);
        static const std::regex line(
            R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[(ERROR|WARN |INFO |DEBUG)\]\[([^\]]*)\] (.*)$)");
        std::istringstream in(read_file(path_));
        std::vector<std::string> found;
        std::string text;
        size_t seen = 0;
        while (std::getline(in, text)) {
            if (seen++ < consumed_)
                continue;
            std::smatch m;
            if (std::regex_match(text, m, line)) {
                std::string level = m[1].str();
                level.erase(level.find_last_not_of(' ') + 1);
                found.push_back(level + " " + m[2].str() + " " + m[3].str());
            } else {
                found.push_back("unparsed: " + text);
            }
        }
        consumed_ = seen;
        return found;
    }

  private:
    std::string path_;
    size_t consumed_ = 0;
};

} // namespace tul_test
