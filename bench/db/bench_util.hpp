#pragma once

// Pieces the database benchmark client shares between its modes: clocks,
// percentiles, CPU accounting, arguments and the RESULT line that
// bench/db/run reads.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace dbbench {

using Clock = std::chrono::steady_clock;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &what);
[[noreturn]] void fail_errno(const std::string &what);

double seconds_between(Clock::time_point from, Clock::time_point to);
Clock::time_point after_seconds(Clock::time_point from, double seconds);

// Nearest rank over samples that are sorted here; 0 for none.
double percentile(std::vector<double> &samples, double fraction);
double mean(const std::vector<double> &samples);

// CPU time of every thread of a process so far: another one from /proc
// (-1 when it is gone), this one from getrusage.
double process_cpu_seconds(pid_t pid);
double own_cpu_seconds();

// CPU use of some processes over a measured window, in cores.
class CpuWindow {
  public:
    explicit CpuWindow(std::vector<pid_t> pids) : pids_(std::move(pids)) {}
    void start();
    // Per watched process, then this process.
    std::vector<double> stop();

  private:
    std::vector<pid_t> pids_;
    std::vector<double> before_;
    double own_before_ = 0;
    Clock::time_point started_{};
};

// key=value arguments after the mode.
class Args {
  public:
    Args(int argc, char **argv, int first);
    std::string text(const std::string &key) const;
    std::string text(const std::string &key, const std::string &fallback) const;
    long long integer(const std::string &key) const;
    long long integer(const std::string &key, long long fallback) const;
    double real(const std::string &key) const;
    std::vector<pid_t> pids(const std::string &key) const;

  private:
    std::map<std::string, std::string> values_;
};

// "RESULT key=value ..." on standard output.
class Result {
  public:
    void add(const std::string &key, double value);
    void print() const;

  private:
    std::vector<std::pair<std::string, double>> items_;
};

} // namespace dbbench
