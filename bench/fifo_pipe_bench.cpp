// The FIFO pipe against the plain queue it competes with: one mutex, two
// condition variables and a deque of the same 36-byte elements, bounded to
// the same number of elements. Producers push batches, consumers pop the same
// batches whole; items/s counts elements that reached a consumer. Prints the
// figures, then the pipe's rate as a ratio of the baseline's.
#include <pipe/fifo_pipe.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// An outgoing coprocessor message: length, then up to 32 bytes.
constexpr std::size_t kElementSize = 36;
using Element = std::array<std::byte, kElementSize>;

// Room for 2047 elements in both queues: the pipe's maximum for this limit.
constexpr std::size_t kLimit = 1024;
constexpr std::size_t kHolds = 2047;

class PipeQueue {
  public:
    PipeQueue() : pipe_(fifo_pipe_create(kElementSize, kLimit)) {}
    ~PipeQueue() { fifo_pipe_free(pipe_); }
    bool ok() const { return pipe_ != nullptr; }
    void push(const Element *elements, std::size_t count) { fifo_pipe_push(pipe_, elements, count); }
    void pop(Element *elements, std::size_t count) { fifo_pipe_pop_exactly(pipe_, elements, count); }

  private:
    fifo_pipe *pipe_;
};

class DequeQueue {
  public:
    bool ok() const { return true; }
    void push(const Element *elements, std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        not_full_.wait(lock, [&] { return queue_.size() + count <= kHolds; });
        queue_.insert(queue_.end(), elements, elements + count);
        lock.unlock();
        if (count == 1)
            not_empty_.notify_one();
        else
            not_empty_.notify_all();
    }
    void pop(Element *elements, std::size_t count) {
        while (count > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            not_empty_.wait(lock, [&] { return !queue_.empty(); });
            const std::size_t n = std::min(count, queue_.size());
            std::copy_n(queue_.begin(), n, elements);
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            lock.unlock();
            if (n == 1)
                not_full_.notify_one();
            else
                not_full_.notify_all();
            elements += n;
            count -= n;
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<Element> queue_;
};

// Half of the threads produce, half consume; every thread runs the same
// number of iterations, so all that is pushed is popped.
template <typename Queue> void transfer(benchmark::State &state) {
    static Queue *queue = nullptr;
    const auto batch = static_cast<std::size_t>(state.range(0));
    if (state.thread_index() == 0)
        queue = new Queue();
    const bool producer = state.thread_index() % 2 == 0;
    std::vector<Element> elements(batch);
    for (std::size_t i = 0; i < batch; ++i)
        elements[i].fill(static_cast<std::byte>(i));
    for (auto _ : state) {
        if (producer) {
            queue->push(elements.data(), batch);
        } else {
            queue->pop(elements.data(), batch);
            benchmark::DoNotOptimize(elements.data());
        }
    }
    if (!producer)
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    if (state.thread_index() == 0) {
        if (!queue->ok())
            state.SkipWithError("could not create the queue");
        delete queue;
        queue = nullptr;
    }
}

// Keeps each run's rate for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const auto rate = run.counters.find("items_per_second");
            if (run.error_occurred || rate == run.counters.end())
                continue;
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            rates_[name.substr(slash + 1)][name.substr(0, slash)] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        std::printf("\n%-32s %20s %20s %8s\n", "case", "fifo_pipe items/s", "mutex_deque items/s", "ratio");
        for (const auto &[config, by_queue] : rates_) {
            const auto pipe = by_queue.find("fifo_pipe");
            const auto deque = by_queue.find("mutex_deque");
            if (pipe == by_queue.end() || deque == by_queue.end())
                continue;
            std::printf("%-32s %20.4g %20.4g %8.2f\n", config.c_str(), pipe->second, deque->second,
                        pipe->second / deque->second);
        }
    }

  private:
    std::map<std::string, std::map<std::string, double>> rates_;
};

} // namespace

int main(int argc, char **argv) {
    for (const std::int64_t batch : {1, 16})
        for (const int threads : {2, 8}) {
            benchmark::RegisterBenchmark("fifo_pipe", transfer<PipeQueue>)
                ->ArgName("batch")
                ->Arg(batch)
                ->Threads(threads)
                ->UseRealTime();
            benchmark::RegisterBenchmark("mutex_deque", transfer<DequeQueue>)
                ->ArgName("batch")
                ->Arg(batch)
                ->Threads(threads)
                ->UseRealTime();
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    std::printf("threads:2 is one producer and one consumer, threads:8 four of each.\n");
    benchmark::Shutdown();
    return 0;
}
