/*
 * Drives the writer threads and measures them over a time window. run_writers() starts one thread
 * per op, runs the caller's function meanwhile, then joins the threads and merges their totals.
 * The threads share only a stop flag and the first error text; their totals stay apart until the
 * join. watch_window() makes a function that samples CPU use over the same window.
 */
#include "writers.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace dbbench {

WriterTotals run_writers(const std::vector<WriteOp> &ops, Clock::time_point from, Clock::time_point to,
                         const std::function<void()> &during) {
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::string error;
    auto record_error = [&](const std::string &what) {
        std::lock_guard lock(error_mutex);
        // Later errors are dropped, so the message names the first failure recorded.
        if (error.empty())
            error = what;
        stop = true;
    };
    // One slot per thread, sized before any thread starts, so the references the threads hold stay
    // valid and need no lock.
    std::vector<WriterTotals> per_thread(ops.size());
    std::vector<std::thread> threads;
    auto join_all = [&] {
        // Writers also end when during() returns ahead of the window's end; each finishes the
        // transaction it is in.
        stop = true;
        for (std::thread &thread : threads)
            thread.join();
    };
    // Nothing may leave this block by throwing: destroying a thread that is not joined ends the
    // process.
    try {
        for (std::size_t i = 0; i < ops.size(); ++i)
            threads.emplace_back([&, i] {
                try {
                    WriterTotals &totals = per_thread[i];
                    totals.latency_us.reserve(1 << 16);
                    for (std::int64_t seq = 0; !stop; ++seq) {
                        const auto begin = Clock::now();
                        if (begin >= to)
                            break;
                        ops[i](seq);
                        const auto end = Clock::now();
                        ++totals.all;
                        // The end time decides. With a window from 2 s to 12 s, a transaction from
                        // 1.999 to 2.001 counts with its full 2000 us, while one from 11.999 to
                        // 12.001 only adds to all.
                        if (end >= from && end <= to) {
                            ++totals.count;
                            totals.latency_us.push_back(seconds_between(begin, end) * 1e6);
                        }
                    }
                } catch (const std::exception &failure) {
                    record_error(failure.what());
                }
            });
        during();
    } catch (const std::exception &failure) {
        record_error(failure.what());
    }
    join_all();
    if (!error.empty())
        fail(error);
    WriterTotals all;
    for (WriterTotals &totals : per_thread) {
        all.count += totals.count;
        all.all += totals.all;
        all.latency_us.insert(all.latency_us.end(), totals.latency_us.begin(), totals.latency_us.end());
    }
    return all;
}

std::function<void()> watch_window(CpuWindow &cpu, Clock::time_point from, Clock::time_point to,
                                   std::vector<double> &cores) {
    // cpu and cores are held by reference and must outlive the returned function.
    return [&cpu, from, to, &cores] {
        std::this_thread::sleep_until(from);
        cpu.start();
        std::this_thread::sleep_until(to);
        cores = cpu.stop();
    };
}

} // namespace dbbench
