/*
 * Gives benchmark programs their key=value arguments, sample statistics, CPU accounting and a
 * one-line result. Args splits the words into a map once and converts a value only when it is
 * asked for; a bad one ends in fail(), which throws Failure. CpuWindow reads CPU times in start()
 * and turns the differences into cores in stop(), so start() must come first. A process that
 * cannot be read does not throw but yields -1, which is passed through to the caller.
 */
#include "bench_util.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>

namespace dbbench {

void fail(const std::string &what) { throw Failure(what); }

void fail_errno(const std::string &what) { fail(what + ": " + std::strerror(errno)); }

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

Clock::time_point after_seconds(Clock::time_point from, double seconds) {
    // The cast is needed because a duration in double does not convert to the clock's integer
    // ticks by itself; fractions of a tick are cut off.
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Sorts the caller's vector in place, so the original order is lost. Picks the nearest rank: for
// 10 samples and 0.95, 9.5 is rounded up to rank 10, the last one. No samples give 0.
double percentile(std::vector<double> &samples, double fraction) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

double mean(const std::vector<double> &samples) {
    if (samples.empty())
        return 0;
    return std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // The command name may hold spaces and parentheses: fields count from
    // the last ')'. utime and stime are fields 14 and 15.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips the parenthesis and the space after it, so the first word read is field 3, the process
    // state.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; fields >> field; ++number) {
        if (number == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void CpuWindow::start() {
    // Cleared so that a window can be started again; before_ stays in step with pids_ by index.
    before_.clear();
    for (pid_t pid : pids_)
        before_.push_back(process_cpu_seconds(pid));
    own_before_ = own_cpu_seconds();
    started_ = Clock::now();
}

std::vector<double> CpuWindow::stop() {
    // The lower bound keeps the divisions below from dividing by zero when stop() follows at once.
    const double wall = std::max(1e-9, seconds_between(started_, Clock::now()));
    std::vector<double> cores;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
        double now = process_cpu_seconds(pids_[i]);
        // -1 if the process could not be read at either end. Otherwise cores in use: from 0.5 s to
        // 2.0 s of CPU time within 3 s is 0.5.
        cores.push_back(now < 0 || before_[i] < 0 ? -1 : (now - before_[i]) / wall);
    }
    // The calling process comes last, after one entry per pid in the order given.
    cores.push_back((own_cpu_seconds() - own_before_) / wall);
    return cores;
}

Args::Args(int argc, char **argv, int first) {
    for (int i = first; i < argc; ++i) {
        std::string item = argv[i];
        std::size_t equals = item.find('=');
        // Split at the first '=', so "a=b=c" gives key a and value b=c. An empty value is allowed,
        // an empty key is not; for a repeated key the last one wins.
        if (equals == std::string::npos || equals == 0)
            fail("argument '" + item + "' is not key=value");
        values_[item.substr(0, equals)] = item.substr(equals + 1);
    }
}

std::string Args::text(const std::string &key) const {
    auto found = values_.find(key);
    if (found == values_.end())
        fail("missing argument " + key + "=");
    return found->second;
}

std::string Args::text(const std::string &key, const std::string &fallback) const {
    auto found = values_.find(key);
    return found == values_.end() ? fallback : found->second;
}

long long Args::integer(const std::string &key) const {
    const std::string value = text(key);
    char *end = nullptr;
    errno = 0;
    long long number = std::strtoll(value.c_str(), &end, 10);
    if (errno != 0 || end == value.c_str() || *end != '\0')
        fail("argument " + key + "=" + value + " is not an integer");
    return number;
}

long long Args::integer(const std::string &key, long long fallback) const {
    // The fallback stands in only for an absent key; a value that is present but malformed still
    // fails.
    return values_.count(key) ? integer(key) : fallback;
}

double Args::real(const std::string &key) const {
    const std::string value = text(key);
    char *end = nullptr;
    double number = std::strtod(value.c_str(), &end);
    // strtod also accepts "inf" and "nan", hence the test for a finite number.
    if (end == value.c_str() || *end != '\0' || !std::isfinite(number) || number < 0)
        fail("argument " + key + "=" + value + " is not a non-negative number");
    return number;
}

std::vector<pid_t> Args::pids(const std::string &key) const {
    std::vector<pid_t> pids;
    // A missing key reads as an empty list. Empty items are skipped, so "12,,34" gives 12 and 34.
    std::istringstream list(text(key, ""));
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item.empty())
            continue;
        char *end = nullptr;
        long pid = std::strtol(item.c_str(), &end, 10);
        if (*end != '\0' || pid <= 0)
            fail("argument " + key + " holds '" + item + "', not a process id");
        pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

void Result::add(const std::string &key, double value) { items_.emplace_back(key, value); }

void Result::print() const {
    std::string line = "RESULT";
    char number[64];
    for (const auto &[key, value] : items_) {
        // Nine significant digits, without trailing zeros; the pairs appear in the order they were
        // added.
        std::snprintf(number, sizeof number, "%.9g", value);
        line += " " + key + "=" + number;
    }
    std::puts(line.c_str());
    std::fflush(stdout);
}

} // namespace dbbench
