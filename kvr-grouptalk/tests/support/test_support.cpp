// The log read back from a file of the test's own, files and commands, for
// the in-process tests.
#include "test_support.h"

#include <libtul/log.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Gives the tests a log they can read back, along with helpers for files, commands and bytes.
// LogCapture points the logger at a file whose name holds the process id and the object's address,
// which keeps parallel test processes apart. read() moves newly written lines into unread_; take()
// hands them over and empties the list, while wrote() only searches it.
LogCapture::LogCapture() {
    path_ = std::filesystem::temp_directory_path() / ("grouptalk-log-" + std::to_string(getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(this)));
    tul_log_setup("D", path_.c_str());
}

LogCapture::~LogCapture() {
    // The logger is moved off the file before it is removed. The error code overload keeps a
    // failed removal from throwing.
    tul_log_setup("E", "stdout");
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void LogCapture::read() {
    // Flushes all open C output streams, so that lines still buffered reach the file before it is
    // read.
    fflush(nullptr);
    const std::string text = read_text(path_.string());
    // seen_ is the length already read: with 100 bytes seen and 140 in the file, only the last 40
    // are split. The limit keeps substr from throwing if the file became shorter.
    std::istringstream lines(text.substr(std::min(seen_, text.size())));
    seen_ = text.size();
    std::string line;
    while (std::getline(lines, line)) {
        // "[date time][LEVEL][TAG] message"
        size_t tag_end = line.find("] ", line.find("][", line.find("][") + 2));
        // For "[t][D][X] hi" the second "][" is at 5 and the "] " after it at 8, so the message
        // starts at 10. A line without such a prefix is kept whole.
        unread_.push_back(tag_end == std::string::npos ? line : line.substr(tag_end + 2));
    }
}

std::vector<std::string> LogCapture::take() {
    read();
    std::vector<std::string> taken;
    taken.swap(unread_);
    return taken;
}

bool LogCapture::wrote(const std::string &message) {
    read();
    for (const std::string &line : unread_)
        if (line == message)
            return true;
    return false;
}

std::string read_text(const std::string &path) {
    // A file that cannot be opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string run_command(const std::string &command) {
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "could not run " << command;
        return {};
    }
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pipe);
    // A command ended by a signal fails the test as well. The check is not fatal, so the output is
    // still returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed: " << output;
    return output;
}

std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
    // Only a view: the text must outlive the returned span.
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}
