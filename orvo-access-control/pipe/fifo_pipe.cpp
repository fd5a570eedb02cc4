// The FIFO pipe: a ring buffer with one lock per side, so that producers and
// consumers only meet on the positions and, when the buffer is resized or a
// side must be woken, on each other's lock (always write side first).
//
// A sleeper tests its condition and goes to sleep under its own side's lock,
// so whoever changes that condition signals under that same lock; otherwise a
// signal sent between the test and the sleep is lost. Building with
// FIFO_PIPE_LITERAL_SIGNALLING (tests only) signals without the waiter's lock
// to show that loss.
#include <pipe/fifo_pipe.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#ifdef FIFO_PIPE_TEST_HOOKS
void (*fifo_pipe_test_before_pushed_wait)() = nullptr;
void (*fifo_pipe_test_before_popped_wait)() = nullptr;
#define FIFO_PIPE_HOOK(name)                                                                                           \
    do {                                                                                                               \
        if (name != nullptr)                                                                                           \
            name();                                                                                                    \
    } while (0)
#else
#define FIFO_PIPE_HOOK(name)                                                                                           \
    do {                                                                                                               \
    } while (0)
#endif

namespace {

constexpr std::size_t kMinElements = 32;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Smallest power of two >= n, or 0 when there is none.
std::size_t power_of_two_at_least(std::size_t n) {
    if (n > (std::numeric_limits<std::size_t>::max() >> 1) + 1)
        return 0;
    return std::bit_ceil(n);
}

} // namespace

struct fifo_pipe {
    const std::size_t element_size;
    // In elements, a power of two (or kUnlimited).
    const std::size_t max_elements;

    // Replaced only under both locks, so either lock is enough to use them.
    std::unique_ptr<std::byte[]> storage;
    std::size_t capacity = 0; // elements; 0 once the last consumer has gone

    // Each side moves its own position under its own lock and reads the other
    // side's without it; acquire/release carries the element bytes across.
    std::atomic<std::size_t> read_pos{0};
    std::atomic<std::size_t> write_pos{0};

    // Each count is guarded by the lock of the side that waits on it, and
    // released under both.
    std::size_t producers = 1; // read_lock
    std::size_t consumers = 1; // write_lock

    std::mutex write_lock;
    std::mutex read_lock;
    std::condition_variable pushed; // waited on under read_lock
    std::condition_variable popped; // waited on under write_lock

    fifo_pipe(std::size_t element_size_, std::size_t max_elements_)
        : element_size(element_size_), max_elements(max_elements_) {}

    std::size_t used(std::size_t read, std::size_t write) const {
        return capacity == 0 ? 0 : (write - read) & (capacity - 1);
    }

    // Copies count elements between the ring at slot pos and flat memory.
    void copy_in(std::size_t pos, const std::byte *from, std::size_t count) {
        const std::size_t first = std::min(count, capacity - pos);
        std::memcpy(storage.get() + pos * element_size, from, first * element_size);
        std::memcpy(storage.get(), from + first * element_size, (count - first) * element_size);
    }
    void copy_out(std::size_t pos, std::byte *to, std::size_t count) const {
        const std::size_t first = std::min(count, capacity - pos);
        std::memcpy(to, storage.get() + pos * element_size, first * element_size);
        std::memcpy(to + first * element_size, storage.get(), (count - first) * element_size);
    }

    // Both locks held. Moves the contents, in order, to the front of a buffer
    // of new_capacity elements.
    bool resize(std::size_t new_capacity) {
        if (new_capacity > std::numeric_limits<std::size_t>::max() / element_size)
            return false;
        std::unique_ptr<std::byte[]> fresh(new (std::nothrow) std::byte[new_capacity * element_size]);
        if (!fresh)
            return false;
        const std::size_t read = read_pos.load(std::memory_order_relaxed);
        const std::size_t count = used(read, write_pos.load(std::memory_order_relaxed));
        if (count > 0)
            copy_out(read, fresh.get(), count);
        storage = std::move(fresh);
        capacity = new_capacity;
        read_pos.store(0, std::memory_order_relaxed);
        write_pos.store(count, std::memory_order_relaxed);
        return true;
    }

    // Both locks held: nobody can read what is queued any more.
    void drop_contents() {
        storage.reset();
        capacity = 0;
        read_pos.store(0, std::memory_order_relaxed);
        write_pos.store(0, std::memory_order_relaxed);
    }

    bool shrink_due(std::size_t count) const { return capacity > kMinElements && count * 4 <= capacity; }
};

namespace {

// Write lock held. Room for `wanted` more elements, within the maximum.
bool grow(fifo_pipe &pipe, std::size_t wanted) {
    std::lock_guard<std::mutex> read_guard(pipe.read_lock);
    const std::size_t count =
        pipe.used(pipe.read_pos.load(std::memory_order_relaxed), pipe.write_pos.load(std::memory_order_relaxed));
    // One slot always stays free.
    if (wanted > std::numeric_limits<std::size_t>::max() - count - 1)
        return false;
    std::size_t capacity = power_of_two_at_least(count + wanted + 1);
    if (capacity == 0)
        return false;
    capacity = std::clamp(capacity, kMinElements, pipe.max_elements);
    return pipe.resize(capacity);
}

} // namespace

fifo_pipe *fifo_pipe_create(std::size_t element_size, std::size_t limit) {
    if (element_size == 0 || element_size > std::numeric_limits<std::size_t>::max() / kMinElements)
        return nullptr;
    std::size_t max_elements = kUnlimited;
    if (limit != 0 && limit != std::numeric_limits<std::size_t>::max()) {
        const std::size_t rounded = power_of_two_at_least(std::max(limit + 1, kMinElements));
        // A limit beyond any buffer this machine could hold is no limit.
        if (rounded != 0 && rounded <= std::numeric_limits<std::size_t>::max() / element_size)
            max_elements = rounded;
    }
    std::unique_ptr<fifo_pipe> pipe(new (std::nothrow) fifo_pipe(element_size, max_elements));
    if (!pipe || !pipe->resize(kMinElements))
        return nullptr;
    return pipe.release();
}

fifo_pipe *fifo_pipe_producer_new(fifo_pipe *pipe) {
    if (pipe == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(pipe->read_lock);
    ++pipe->producers;
    return pipe;
}

fifo_pipe *fifo_pipe_consumer_new(fifo_pipe *pipe) {
    if (pipe == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(pipe->write_lock);
    ++pipe->consumers;
    return pipe;
}

namespace {

// Drops one producer and/or one consumer count. The decision to free is taken
// under both locks; once both counts are 0 no other thread may hold the pipe,
// so freeing it after unlocking is safe.
void release(fifo_pipe *pipe, bool producer, bool consumer) {
    if (pipe == nullptr)
        return;
    bool last;
    {
        std::lock_guard<std::mutex> write_guard(pipe->write_lock);
        std::lock_guard<std::mutex> read_guard(pipe->read_lock);
        if (producer)
            --pipe->producers;
        if (consumer)
            --pipe->consumers;
        if (consumer && pipe->consumers == 0)
            pipe->drop_contents();
        last = pipe->producers == 0 && pipe->consumers == 0;
        if (!last) {
            if (producer && pipe->producers == 0)
                pipe->pushed.notify_all();
            if (consumer && pipe->consumers == 0)
                pipe->popped.notify_all();
        }
    }
    if (last)
        delete pipe;
}

// Halves a pipe left at most a quarter full; needs both locks. Keeping the
// larger buffer is harmless when memory is short.
void shrink_if_due(fifo_pipe *pipe) {
    const std::size_t left =
        pipe->used(pipe->read_pos.load(std::memory_order_relaxed), pipe->write_pos.load(std::memory_order_relaxed));
    if (pipe->shrink_due(left))
        pipe->resize(pipe->capacity / 2);
}

} // namespace

void fifo_pipe_producer_free(fifo_pipe *pipe) { release(pipe, true, false); }

void fifo_pipe_consumer_free(fifo_pipe *pipe) { release(pipe, false, true); }

void fifo_pipe_free(fifo_pipe *pipe) { release(pipe, true, true); }

std::size_t fifo_pipe_push(fifo_pipe *pipe, const void *elements, std::size_t count) {
    if (pipe == nullptr || elements == nullptr || count == 0)
        return 0;
    const auto *from = static_cast<const std::byte *>(elements);
    std::size_t stored = 0;
    std::unique_lock<std::mutex> write_guard(pipe->write_lock);
    while (stored < count) {
        // A batch larger than the maximum goes in as several writes.
        const std::size_t chunk = std::min(count - stored, pipe->max_elements - 1);
        for (;;) {
            if (pipe->consumers == 0)
                return stored;
            const std::size_t read = pipe->read_pos.load(std::memory_order_acquire);
            const std::size_t write = pipe->write_pos.load(std::memory_order_relaxed);
            const std::size_t room = pipe->capacity == 0 ? 0 : pipe->capacity - 1 - pipe->used(read, write);
            if (room >= chunk)
                break;
            if (pipe->capacity < pipe->max_elements) {
                if (!grow(*pipe, chunk))
                    return stored;
                continue;
            }
            FIFO_PIPE_HOOK(fifo_pipe_test_before_popped_wait);
            pipe->popped.wait(write_guard);
        }
        const std::size_t write = pipe->write_pos.load(std::memory_order_relaxed);
        pipe->copy_in(write, from + stored * pipe->element_size, chunk);
        const std::size_t next = (write + chunk) & (pipe->capacity - 1);
#ifdef FIFO_PIPE_LITERAL_SIGNALLING
        pipe->write_pos.store(next, std::memory_order_release);
        if (chunk == 1)
            pipe->pushed.notify_one();
        else
            pipe->pushed.notify_all();
#else
        {
            std::lock_guard<std::mutex> read_guard(pipe->read_lock);
            pipe->write_pos.store(next, std::memory_order_release);
            if (chunk == 1)
                pipe->pushed.notify_one();
            else
                pipe->pushed.notify_all();
        }
#endif
        stored += chunk;
    }
    return stored;
}

std::size_t fifo_pipe_pop(fifo_pipe *pipe, void *buffer, std::size_t count) {
    if (pipe == nullptr || buffer == nullptr || count == 0)
        return 0;
    std::size_t taken;
    bool shrink;
    {
        std::unique_lock<std::mutex> read_guard(pipe->read_lock);
        std::size_t read;
        std::size_t available;
        for (;;) {
            read = pipe->read_pos.load(std::memory_order_relaxed);
            available = pipe->used(read, pipe->write_pos.load(std::memory_order_acquire));
            if (available > 0)
                break;
            if (pipe->producers == 0)
                return 0;
            FIFO_PIPE_HOOK(fifo_pipe_test_before_pushed_wait);
            pipe->pushed.wait(read_guard);
        }
        taken = std::min(count, available);
        pipe->copy_out(read, static_cast<std::byte *>(buffer), taken);
        pipe->read_pos.store((read + taken) & (pipe->capacity - 1), std::memory_order_release);
        shrink = pipe->shrink_due(available - taken);
    }
    // The read lock is gone before the write lock is taken: write side first.
#ifdef FIFO_PIPE_LITERAL_SIGNALLING
    // Test builds only: signalling without the waiter's lock.
    if (shrink) {
        std::lock_guard<std::mutex> write_guard(pipe->write_lock);
        std::lock_guard<std::mutex> read_guard(pipe->read_lock);
        shrink_if_due(pipe);
    }
#else
    std::lock_guard<std::mutex> write_guard(pipe->write_lock);
    if (shrink) {
        std::lock_guard<std::mutex> read_guard(pipe->read_lock);
        shrink_if_due(pipe);
    }
#endif
    if (taken == 1)
        pipe->popped.notify_one();
    else
        pipe->popped.notify_all();
    return taken;
}

std::size_t fifo_pipe_pop_exactly(fifo_pipe *pipe, void *buffer, std::size_t count) {
    if (pipe == nullptr || buffer == nullptr)
        return 0;
    auto *to = static_cast<std::byte *>(buffer);
    std::size_t total = 0;
    while (total < count) {
        const std::size_t n = fifo_pipe_pop(pipe, to + total * pipe->element_size, count - total);
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

#ifdef FIFO_PIPE_TEST_HOOKS
std::size_t fifo_pipe_test_capacity(fifo_pipe *pipe) {
    std::lock_guard<std::mutex> write_guard(pipe->write_lock);
    std::lock_guard<std::mutex> read_guard(pipe->read_lock);
    return pipe->capacity;
}
#endif
