// The I/O cache: the last known state of every input and output of the
// group that a message or a request named, and the requests that wait for
// an answer from the module that owns one.
#include "olep_internal.h"

#include <libtul/log.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

// The longest that olep_request_io_state waits for an answer before it reports failure.
constexpr auto kAnswerDeadline = std::chrono::milliseconds(1000);

// Module, number and direction together are the key: input 4 and output 4 of one module are two
// entries.
struct Entry {
    std::string module_id;
    int io;
    bool output;
    bool state;
    // Cleared when a request goes out and set by its answer; a state stored from elsewhere leaves
    // it alone.
    bool answered;
};

std::mutex cache_mutex;
// Shared by all waiting requests, so each one rechecks its own entry when it wakes.
std::condition_variable answered_changed;
// Entries are never removed, so an index stays valid.
std::vector<Entry> cache;

// Call with the lock held. It gives an index and not a pointer, because growing the vector may
// move the entries.
std::optional<std::size_t> find(const char *module_id, int io, bool output) {
    for (std::size_t i = 0; i < cache.size(); ++i) {
        const Entry &e = cache[i];
        if (e.io == io && e.output == output && e.module_id == module_id)
            return i;
    }
    return std::nullopt;
}

// With the lock held.
std::optional<std::size_t> find_or_add(const char *module_id, int io, bool output) {
    if (auto found = find(module_id, io, output))
        return found;
    try {
        // A new entry counts as off and unanswered until a state is stored.
        cache.push_back(Entry{module_id, io, output, false, false});
    } catch (const std::bad_alloc &) {
        tul_log_error(kOlepTag, "No memory to grow I/O cache (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return std::nullopt;
    }
    return cache.size() - 1;
}

} // namespace

// Any store updates the state, but one that is not an answer wakes nobody. An entry that cannot be
// added is dropped after the log line.
void olep_io_cache_store(const char *module_id, int io, bool output, bool state, bool answered) {
    if (module_id == nullptr)
        return;
    {
        std::lock_guard lock(cache_mutex);
        auto index = find_or_add(module_id, io, output);
        if (!index)
            return;
        cache[*index].state = state;
        if (answered)
            cache[*index].answered = true;
    }
    // Notified after the lock is released, so a woken waiter need not block on it at once. The
    // flag was set under the lock, so the wake-up cannot be missed.
    if (answered)
        answered_changed.notify_all();
}

void olep_io_cache_clear() {
    std::lock_guard lock(cache_mutex);
    cache.clear();
}

// With ask false this returns at once with the cached state, or with false for an entry not yet
// known. With ask true it blocks the caller until the answer or the deadline.
bool olep_request_io_state(const char *module_id, int io, bool output, bool ask, bool *state) {
    bool value = false;
    bool ok = module_id != nullptr;
    if (ok && ask) {
        std::optional<std::size_t> index;
        {
            // The flag is cleared before the request is sent: clearing it afterwards could wipe
            // out a quick answer, and not clearing it would let an old answer end the wait.
            std::lock_guard lock(cache_mutex);
            index = find_or_add(module_id, io, output);
            if (index)
                cache[*index].answered = false;
        }
        if (!index) {
            ok = false;
        } else {
            // Sent without the lock, which the thread storing the answer needs.
            olep_send_state_request(module_id, io, output);
            std::unique_lock lock(cache_mutex);
            // The condition is tested before the first sleep, so an answer that came in before
            // this point ends the wait immediately.
            if (!answered_changed.wait_for(lock, kAnswerDeadline, [&] { return cache[*index].answered; })) {
                lock.unlock();
                tul_log_error(kOlepTag, "Timed out while requesting the state of %s %s:%d\n",
                              output ? "output" : "input", module_id, io);
                ok = false;
            }
        }
    }
    if (ok) {
        std::lock_guard lock(cache_mutex);
        if (auto index = find(module_id, io, output))
            value = cache[*index].state;
    }
    // Callers may pass null; on failure the state they get is false.
    if (state)
        *state = value;
    return ok;
}
