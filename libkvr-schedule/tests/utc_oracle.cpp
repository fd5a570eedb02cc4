// UTC seconds computed by Python's calendar module, so that the library's
// arithmetic is never checked against itself.
#include "utc_oracle.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace {

// Prints one integer per argument. timegm reads the fields as UTC, so the machine's time zone has
// no effect: '1970-01-02 00:00:00' prints 86400.
constexpr const char *kScript = "import calendar, datetime, sys\n"
                                "for a in sys.argv[1:]:\n"
                                "    t = datetime.datetime.strptime(a, '%Y-%m-%d %H:%M:%S')\n"
                                "    print(calendar.timegm(t.timetuple()))\n";

// Runs the script without a shell, so the space inside each date needs no quoting and the text
// stays one argument.
std::string run_python(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv{const_cast<char *>("python3"), const_cast<char *>("-c"), const_cast<char *>(kScript)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/usr/bin/python3", argv.data());
        // Reached only when execv fails. _exit ends the child without running the test program's
        // exit handlers, and 127 fails the check below.
        _exit(127);
    }
    // While the parent held this write end open, read would never report end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0 && out.size() < (1u << 20);)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 failed";
    return out;
}

} // namespace

std::vector<int64_t> utc_seconds(const std::vector<std::string> &texts) {
    std::istringstream in(run_python(texts));
    std::vector<int64_t> out;
    for (int64_t v; in >> v;)
        out.push_back(v);
    EXPECT_EQ(out.size(), texts.size()) << "python3 gave no answer for every date";
    // Keeps one element per text even after a failure, so utc_second can index element 0.
    out.resize(texts.size(), 0);
    return out;
}

int64_t utc_second(const std::string &text) { return utc_seconds({text})[0]; }
