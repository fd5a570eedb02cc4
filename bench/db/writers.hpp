#pragma once

// Writer threads of the database benchmark: each runs its own transaction
// function back to back until the window closes; the transactions that
// finish inside the window are counted and timed.
#include "bench_util.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace dbbench {

using WriteOp = std::function<void(std::int64_t seq)>;

struct WriterTotals {
    // Inside the window, and all that were run.
    std::uint64_t count = 0;
    std::uint64_t all = 0;
    std::vector<double> latency_us;
};

// One thread per op; `during` runs on the calling thread meanwhile (it
// must return by `to`). The first failure of any thread stops them all
// and is thrown here.
WriterTotals run_writers(const std::vector<WriteOp> &ops, Clock::time_point from, Clock::time_point to,
                         const std::function<void()> &during);

// The usual `during`: CPU use of the watched processes over the window.
std::function<void()> watch_window(CpuWindow &cpu, Clock::time_point from, Clock::time_point to,
                                   std::vector<double> &cores);

} // namespace dbbench
