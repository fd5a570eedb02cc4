#pragma once

// One kind of request to the group messaging daemon: one request at a
// time, and only a reply that arrives while it waits is its answer.
#include <libtul/handles.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace distridb {

class ReplyGate {
  public:
    enum class Result { kAnswered, kTimedOut, kNotSent };

    // send runs once the request is marked outstanding, so a reply that
    // comes back at once is not missed. A non-empty hostname only accepts
    // replies naming that host: a late reply to an earlier request for
    // another host must not complete this one. reply may be null when
    // answered.
    Result ask(const std::string &hostname, std::chrono::milliseconds wait, const std::function<bool()> &send,
               tul::JsonPtr &reply);
    // From the reply handler; true when taken as the waiting request's
    // answer. A late reply finds nothing outstanding and is dropped.
    bool offer(json_object *reply, const std::string &hostname);

  private:
    std::mutex turn_; // held by a requester from sending to the end of its wait
    std::mutex mutex_;
    std::condition_variable answered_changed_;
    bool outstanding_ = false, answered_ = false;
    std::string hostname_;
    tul::JsonPtr reply_;
};

} // namespace distridb
