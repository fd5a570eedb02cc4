#pragma once

// The daemon's log written to a file of the test's own, read back line by
// line with the date prefix cut off: "[LEVEL][TAG] message".
#include <libtul/log.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

class LogCapture {
  public:
    LogCapture() {
        char pattern[] = "/tmp/orvo-core-log-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0)
            close(fd);
        path_ = pattern;
        tul_log_setup("D", path_.c_str());
    }
    ~LogCapture() {
        tul_log_setup("N", "stdout");
        std::remove(path_.c_str());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The lines written since the previous call.
    std::vector<std::string> take() {
        fflush(nullptr);
        tul_log_flush();
        std::ifstream in(path_);
        std::vector<std::string> lines;
        std::string line;
        size_t index = 0;
        while (std::getline(in, line)) {
            if (index++ < seen_)
                continue;
            // "[2026-01-01 00:00:00]" is 21 characters.
            lines.push_back(line.size() > 21 && line[0] == '[' ? line.substr(21) : line);
        }
        seen_ = index;
        return lines;
    }

  private:
    std::string path_;
    size_t seen_ = 0;
};
