#pragma once

// The SQLite peer's best concurrency for many writers: one writer thread
// owns the connection and takes transactions from a bounded queue; each
// client waits until its own transaction has committed. In grouped mode
// the writer commits everything queued (up to a batch) in one
// transaction, a savepoint each, and acknowledges them after the COMMIT:
// the group commit an application would write around SQLite.
#include "sqlite_peer.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace dbbench {

class QueuedWriter {
  public:
    QueuedWriter(const std::string &path, bool grouped);
    ~QueuedWriter();
    QueuedWriter(const QueuedWriter &) = delete;
    QueuedWriter &operator=(const QueuedWriter &) = delete;

    // Blocks until committed; throws what the writer met.
    void write_transaction(int client, std::int64_t seq);
    // Transactions per COMMIT so far.
    double per_commit() const;

  private:
    struct Job {
        int client;
        std::int64_t seq;
        bool done = false;
        std::string error;
    };
    void run();

    PeerDb db_;
    const bool grouped_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<Job *> queue_;
    bool stop_ = false;
    std::uint64_t jobs_ = 0, commits_ = 0;
    std::thread thread_;
};

} // namespace dbbench
