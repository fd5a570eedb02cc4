// Several producers and consumers at once, blocking and growing: every element
// arrives once, whole, and each consumer sees each producer's elements in the
// order they were pushed.
#include <pipe/fifo_pipe.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The coprocessor queues' element size.
struct Element {
    std::uint32_t producer;
    std::uint32_t sequence;
    std::array<std::uint8_t, 24> payload;
    std::uint32_t checksum; // over everything before it
};
// 4 + 4 + 24 + 4 bytes leave no room for padding, so checksumming and comparing raw memory covers
// only field values.
static_assert(sizeof(Element) == 36);

// 32-bit FNV-1a: each byte is folded in by xor before the multiplication, and unsigned wraparound
// is part of the hash.
std::uint32_t fnv1a(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

// Every byte follows from the two numbers, so a consumer can rebuild the expected element without
// sharing data with the producer. Producer 2, sequence 5 starts its payload at 194 + 65 = 259,
// stored as 3. The checksum is set last because it covers the other fields.
Element make_element(std::uint32_t producer, std::uint32_t sequence) {
    Element e{};
    e.producer = producer;
    e.sequence = sequence;
    for (std::size_t i = 0; i < e.payload.size(); ++i)
        e.payload[i] = static_cast<std::uint8_t>(producer * 97 + sequence * 13 + i);
    e.checksum = fnv1a(&e, offsetof(Element, checksum));
    return e;
}

struct StressCase {
    const char *name;
    std::size_t limit;
    unsigned producers;
    unsigned consumers;
    std::uint32_t per_producer;
    std::size_t max_push; // batch sizes 1..max_push
    std::size_t max_pop;  // batch sizes 1..max_pop
};

// Makes a stuck run fail instead of hanging until the runner's timeout.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate covers a done_ set before the wait begins as well as spurious
              // wakeups; the result is false only if time runs out with done_ still false.
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "FIFO pipe stress run stuck for %lld s\n",
                               static_cast<long long>(limit.count()));
                  // Threads blocked inside the pipe cannot be joined, so the whole process is
                  // ended.
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last because members are built in declaration order and the new thread uses the
    // three above at once.
    std::thread thread_;
};

// Names the generated test cases.
void PrintTo(const StressCase &c, std::ostream *out) { *out << c.name; }

class FifoPipeStress : public ::testing::TestWithParam<StressCase> {};

// Producers push numbered elements in random batches; consumers check each element and mark it in
// a shared table. Losses and duplicates can only be counted from that table once all threads are
// joined.
TEST_P(FifoPipeStress, EveryElementArrivesOnceWholeAndInProducerOrder) {
    const StressCase c = GetParam();
    fifo_pipe *pipe = fifo_pipe_create(sizeof(Element), c.limit);
    ASSERT_NE(pipe, nullptr);

    // Handles are taken before any thread starts, so the stream cannot end early.
    std::vector<fifo_pipe *> producer_handles(c.producers);
    std::vector<fifo_pipe *> consumer_handles(c.consumers);
    for (auto &h : producer_handles)
        h = fifo_pipe_producer_new(pipe);
    for (auto &h : consumer_handles)
        h = fifo_pipe_consumer_new(pipe);
    // Drops the creator's counts, leaving the worker threads as sole holders. Otherwise the
    // producer count would never reach 0 and the consumers would wait forever on the drained pipe.
    fifo_pipe_free(pipe);

    const std::size_t total = std::size_t{c.producers} * c.per_producer;
    // One zeroed counter per element, at producer * per_producer + sequence: with 40000 per
    // producer, producer 1's sequence 5 is slot 40005.
    auto seen = std::make_unique<std::atomic<std::uint8_t>[]>(total);
    std::atomic<std::size_t> torn{0}, out_of_order{0}, short_pushes{0}, overwritten{0};

    {
        // Lives until the block ends, after the joins, so it covers the whole run.
        Watchdog watchdog(std::chrono::seconds(60));
        std::vector<std::thread> threads;
        for (unsigned p = 0; p < c.producers; ++p)
            threads.emplace_back([&, p] {
                // Fixed seeds repeat the batch sizes from run to run, though thread scheduling
                // still varies.
                std::mt19937 random(p + 1);
                std::uniform_int_distribution<std::size_t> batch(1, c.max_push);
                std::vector<Element> elements;
                for (std::uint32_t next = 0; next < c.per_producer;) {
                    // Cuts the final batch to what remains: at 39990 of 40000, a draw of 16
                    // becomes 10.
                    const std::size_t n = std::min<std::size_t>(batch(random), c.per_producer - next);
                    elements.clear();
                    for (std::size_t i = 0; i < n; ++i)
                        elements.push_back(make_element(p, next + static_cast<std::uint32_t>(i)));
                    // next advances even after a short push, so the loop still ends; elements that
                    // were not stored show up as lost.
                    if (fifo_pipe_push(producer_handles[p], elements.data(), n) != n)
                        ++short_pushes;
                    next += static_cast<std::uint32_t>(n);
                }
                // Once the last producer has released its handle, consumers drain the queue and
                // then get 0, which ends their loops.
                fifo_pipe_producer_free(producer_handles[p]);
            });
        for (unsigned q = 0; q < c.consumers; ++q)
            threads.emplace_back([&, q] {
                std::mt19937 random(1000 + q);
                std::uniform_int_distribution<std::size_t> batch(1, c.max_pop);
                // Starting at -1 lets sequence 0 pass the strictly increasing test; the signed
                // 64-bit type holds every 32-bit sequence beside it.
                std::vector<std::int64_t> last(c.producers, -1);
                // The spare element leaves a tail to inspect even when a pop returns max_pop
                // elements.
                std::vector<Element> buffer(c.max_pop + 1);
                for (std::size_t pops = 1;; ++pops) {
                    // Now and then let the producers run ahead, so that the
                    // pipe fills up: producers block, or the pipe grows and
                    // shrinks again.
                    if (pops % 300 == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    const std::size_t want = batch(random);
                    // Refilled before each pop, so that leftovers of an earlier batch cannot pass
                    // for bytes written by this one.
                    std::memset(static_cast<void *>(buffer.data()), 0xee, buffer.size() * sizeof(Element));
                    const std::size_t n = fifo_pipe_pop(consumer_handles[q], buffer.data(), want);
                    if (n == 0)
                        break;
                    if (n > want)
                        ++overwritten;
                    // Nothing past the returned elements may have been written.
                    const auto *tail = reinterpret_cast<const std::uint8_t *>(buffer.data() + n);
                    for (std::size_t i = 0; i < (buffer.size() - n) * sizeof(Element); ++i)
                        if (tail[i] != 0xee) {
                            ++overwritten;
                            break;
                        }
                    for (std::size_t i = 0; i < n; ++i) {
                        const Element &e = buffer[i];
                        // The range tests must come before last and seen are indexed, as an
                        // invented producer or sequence number could run past them.
                        if (e.checksum != fnv1a(&e, offsetof(Element, checksum)) || e.producer >= c.producers ||
                            e.sequence >= c.per_producer) {
                            ++torn;
                            continue;
                        }
                        const Element expected = make_element(e.producer, e.sequence);
                        if (std::memcmp(&e, &expected, sizeof e) != 0) {
                            ++torn;
                            continue;
                        }
                        // Gaps are normal because other consumers take elements too; only a repeat
                        // or a step back counts. Sequences 3, 7, 5 add one.
                        if (static_cast<std::int64_t>(e.sequence) <= last[e.producer])
                            ++out_of_order;
                        last[e.producer] = e.sequence;
                        seen[std::size_t{e.producer} * c.per_producer + e.sequence].fetch_add(1);
                    }
                }
                fifo_pipe_consumer_free(consumer_handles[q]);
            });
        for (auto &t : threads)
            t.join();
    }

    EXPECT_EQ(torn.load(), 0u) << "elements came out torn or invented";
    EXPECT_EQ(out_of_order.load(), 0u) << "a consumer saw a producer's elements out of order";
    EXPECT_EQ(overwritten.load(), 0u) << "pop wrote more than the whole elements it returned";
    EXPECT_EQ(short_pushes.load(), 0u) << "push stored less than asked while consumers were reading";
    std::size_t lost = 0, duplicated = 0;
    // Torn elements were never marked in seen, so they may also appear here as lost.
    for (std::size_t i = 0; i < total; ++i) {
        const auto count = seen[i].load();
        lost += count == 0;
        duplicated += count > 1;
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(duplicated, 0u);
}

// A limit of 8 gives a 31-element pipe: producers block, and batches up to
// 40 are split by the maximum. Limit 0 makes the pipe grow and shrink.
INSTANTIATE_TEST_SUITE_P(
    Mixes, FifoPipeStress,
    ::testing::Values(StressCase{"blocking_4x4", 8, 4, 4, 40000, 40, 8}, StressCase{"growing_4x4", 0, 4, 4, 40000, 16, 8},
                      StressCase{"blocking_1x3", 8, 1, 3, 60000, 4, 3}, StressCase{"growing_3x1", 0, 3, 1, 40000, 64, 200}));

} // namespace
