// One request kind to the group messaging daemon at a time, and the reply
// that belongs to it.
#include "members/reply_gate.hpp"

namespace distridb {

ReplyGate::Result ReplyGate::ask(const std::string &hostname, std::chrono::milliseconds wait,
                                 const std::function<bool()> &send, tul::JsonPtr &reply) {
    reply.reset();
    // A condition wait releases its mutex, so the turn is a lock of its
    // own: a second requester must not send while the first one waits.
    std::lock_guard turn(turn_);
    {
        std::lock_guard lock(mutex_);
        outstanding_ = true;
        answered_ = false;
        hostname_ = hostname;
        reply_.reset();
    }
    const bool sent = send();
    std::unique_lock lock(mutex_);
    if (sent)
        answered_changed_.wait_for(lock, wait, [this] { return answered_; });
    const bool answered = answered_;
    outstanding_ = false;
    answered_ = false;
    reply = std::move(reply_);
    if (!sent)
        return Result::kNotSent;
    return answered ? Result::kAnswered : Result::kTimedOut;
}

bool ReplyGate::offer(json_object *reply, const std::string &hostname) {
    {
        std::lock_guard lock(mutex_);
        if (!outstanding_ || answered_)
            return false;
        if (!hostname_.empty() && hostname != hostname_)
            return false;
        // A copy, not another reference: json-c counts references without
        // atomics, and the handler drops its own on another thread.
        // Without memory for it the request times out rather than reading
        // a missing reply as one without a refusal.
        json_object *copy = nullptr;
        if (reply && json_object_deep_copy(reply, &copy, nullptr) != 0)
            return false;
        reply_.reset(copy);
        answered_ = true;
    }
    answered_changed_.notify_all();
    return true;
}

} // namespace distridb
