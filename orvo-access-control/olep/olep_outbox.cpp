// What waits to be published on the local broker, and the codes published
// but not yet seen coming back from it.
#include "olep_outbox.h"

#include "olep_internal.h"

#include "hal/hal.h"

#include <libtul/log.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace olep_outbox {

namespace {

constexpr const char *kAccessCodeTopic = "/orvo/olep/evt/accesscode";
constexpr const char *kBarcodeTopic = "/orvo/olep/evt/barcode";

// A code handed to the client, until its copy comes back.
struct Awaiting {
    Message message;
    bool sent = false; // session known
    uint32_t session = 0;
    // Refused meanwhile: its copy, should it still come, is not decided.
    bool refused = false;
};

std::mutex lock;
std::condition_variable changed;
std::deque<Message> queue;
std::size_t queued_bytes = 0;
std::deque<Awaiting> awaiting;
uint64_t last_seq = 0;
// Codes taken off the queue and not yet awaited: they are still waiting.
std::size_t in_hand = 0;

enum class Refusal { QueueFull, NotSent, NotDelivered };

struct Refused {
    int64_t reader;
    Refusal why;
};

long long ll(int64_t value) { return static_cast<long long>(value); }

void refuse(const Refused &r) {
    const long long bound = ll(olep_decision_bound_ms());
    switch (r.why) {
    case Refusal::QueueFull:
        tul_log_error(kOlepTag, "Refused code at reader %lli: the OLEP send queue is full\n", ll(r.reader));
        break;
    case Refusal::NotSent:
        tul_log_warning(kOlepTag, "Refused code at reader %lli: grouptalk did not take it within %lli ms\n",
                        ll(r.reader), bound);
        break;
    case Refusal::NotDelivered:
        tul_log_warning(kOlepTag, "Refused code at reader %lli: grouptalk did not deliver it within %lli ms\n",
                        ll(r.reader), bound);
        break;
    }
    const olep_hooks hooks = olep_current_hooks();
    if (hooks.code_refused != nullptr)
        hooks.code_refused(r.reader);
}

void refuse_all(const std::vector<Refused> &refused) {
    for (const Refused &r : refused)
        refuse(r);
}

bool stale(const Message &message, Clock::time_point now) {
    return now - message.queued > std::chrono::milliseconds(olep_decision_bound_ms());
}

void take(Message &&message) {
    queued_bytes += message.payload.size();
    queue.push_back(std::move(message));
}

// With the lock held. The codes of a connection that is gone can no longer
// come back: they go out again first, in their order.
void requeue_broken(uint32_t session) {
    std::size_t again = 0;
    for (auto it = awaiting.rbegin(); it != awaiting.rend(); ++it) {
        if (!it->sent || it->session == session || it->refused)
            continue;
        queued_bytes += it->message.payload.size();
        queue.push_front(std::move(it->message));
        ++again;
    }
    if (again == 0)
        return;
    std::erase_if(awaiting, [session](const Awaiting &a) { return a.sent && a.session != session; });
    tul_log_info(kOlepTag, "Sending %zu codes again that grouptalk did not deliver before the connection broke\n",
                 again);
}

// With the lock held.
void expire(Clock::time_point now, uint32_t session, std::vector<Refused> &refused) {
    for (auto it = queue.begin(); it != queue.end();) {
        if (it->code_reader != 0 && stale(*it, now)) {
            refused.push_back({it->code_reader, Refusal::NotSent});
            queued_bytes -= it->payload.size();
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
    for (Awaiting &a : awaiting) {
        if (!a.refused && stale(a.message, now)) {
            a.refused = true;
            refused.push_back({a.message.code_reader, Refusal::NotDelivered});
        }
    }
    // A refused code's copy can only come on its own connection, and not
    // after the broker's own response time.
    std::erase_if(awaiting, [&](const Awaiting &a) {
        return a.refused && ((a.sent && a.session != session) || now - a.message.queued > std::chrono::seconds(30));
    });
}

bool is_code_topic(const std::string &topic) { return topic == kAccessCodeTopic || topic == kBarcodeTopic; }

bool own_reader(int64_t reader) {
    std::string module;
    return olep_lookup(OLEP_OBJECT_READER, reader, &module) && module == hal_local_module_id();
}

} // namespace

void push(Message message) {
    std::vector<Refused> refused;
    {
        std::lock_guard guard(lock);
        if (queue.size() >= kMaxMessages || queued_bytes + message.payload.size() > kMaxBytes) {
            if (message.code_reader != 0)
                refused.push_back({message.code_reader, Refusal::QueueFull});
            else
                tul_log_error(kOlepTag, "Dropped '%s': the OLEP send queue is full\n", message.topic.c_str());
        } else {
            message.queued = Clock::now();
            message.seq = ++last_seq;
            take(std::move(message));
        }
    }
    changed.notify_one();
    refuse_all(refused);
}

std::optional<Message> next(bool ready, uint32_t session, int wait_ms) {
    std::vector<Refused> refused;
    std::optional<Message> out;
    {
        std::unique_lock guard(lock);
        if (!ready || queue.empty())
            changed.wait_for(guard, std::chrono::milliseconds(wait_ms));
        requeue_broken(session);
        expire(Clock::now(), session, refused);
        if (ready && !queue.empty()) {
            out = std::move(queue.front());
            queue.pop_front();
            queued_bytes -= out->payload.size();
            if (out->code_reader != 0)
                ++in_hand;
        }
    }
    refuse_all(refused);
    refused.clear();
    if (out && out->code_reader != 0) {
        // Only the codes this module decides itself are sent again: for
        // another module's reader a second copy could be decided twice there.
        const bool track = is_code_topic(out->topic) && own_reader(out->code_reader);
        std::lock_guard guard(lock);
        --in_hand;
        if (track) {
            if (awaiting.size() >= kMaxAwaiting) {
                const Awaiting &oldest = awaiting.front();
                if (!oldest.refused)
                    refused.push_back({oldest.message.code_reader, Refusal::NotDelivered});
                awaiting.pop_front();
            }
            awaiting.push_back(Awaiting{*out});
        }
    }
    refuse_all(refused);
    return out;
}

void published(uint64_t seq, uint32_t session) {
    std::lock_guard guard(lock);
    for (Awaiting &a : awaiting)
        if (a.message.seq == seq) {
            a.sent = true;
            a.session = session;
            return;
        }
}

void put_back(Message message) {
    {
        std::lock_guard guard(lock);
        std::erase_if(awaiting, [&](const Awaiting &a) { return a.message.seq == message.seq; });
        take(std::move(message));
        // Back where it was: before everything queued after it.
        std::rotate(queue.begin(), queue.end() - 1, queue.end());
    }
    changed.notify_one();
}

bool delivered(const char *topic, std::size_t topic_length, const void *payload, std::size_t payload_length,
               uint32_t session, Clock::time_point *arrived) {
    const std::string_view t(topic, topic_length);
    if (t != kAccessCodeTopic && t != kBarcodeTopic)
        return true;
    const std::string_view p(static_cast<const char *>(payload), payload_length);
    int64_t late = 0;
    {
        std::lock_guard guard(lock);
        // The broker keeps a publisher's order: the oldest equal one is it.
        for (auto it = awaiting.begin(); it != awaiting.end(); ++it) {
            if ((it->sent && it->session != session) || it->message.topic != t || it->message.payload != p)
                continue;
            if (it->refused)
                late = it->message.code_reader;
            else if (arrived != nullptr)
                *arrived = it->message.queued;
            awaiting.erase(it);
            break;
        }
    }
    if (late == 0)
        return true;
    tul_log_warning(kOlepTag, "Not deciding the late code at reader %lli: it was refused already\n", ll(late));
    return false;
}

void wake() { changed.notify_all(); }

std::size_t codes_waiting() {
    std::lock_guard guard(lock);
    std::size_t count = in_hand;
    for (const Message &m : queue)
        count += m.code_reader != 0 ? 1 : 0;
    for (const Awaiting &a : awaiting)
        count += a.refused ? 0 : 1;
    return count;
}

void clear() {
    std::lock_guard guard(lock);
    queue.clear();
    queued_bytes = 0;
    awaiting.clear();
}

std::size_t queued_count() {
    std::lock_guard guard(lock);
    return queue.size();
}

std::size_t awaiting_count() {
    std::lock_guard guard(lock);
    return awaiting.size();
}

} // namespace olep_outbox
