#pragma once

// Group commit for client transactions: whatever arrives while a commit
// runs is taken by the next one, so that one commit serves many clients.
// No thread of its own: the first caller to find no commit running makes
// the next one, for itself and everyone waiting.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace distridb {

class CommitGroups {
  public:
    // What a caller waits on; the stages see the caller's derived type.
    struct Item {
        bool taken = false; // in a group that is being committed
        bool done = false;  // its group was delivered
    };
    // commit runs for one group at a time. deliver runs after it, for one
    // group at a time in the order of the commits, while the next group
    // may already be committing.
    using Stage = std::function<void(const std::vector<Item *> &group)>;

    CommitGroups(Stage commit, Stage deliver) : commit_(std::move(commit)), deliver_(std::move(deliver)) {}

    // Returns once the item's group is committed and delivered. Each
    // caller has one item at a time, so the queue is bounded by the
    // callers (one thread per client connection).
    void submit(Item &item);

  private:
    Stage commit_, deliver_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Item *> waiting_;
    bool committing_ = false;
    std::mutex deliver_mutex_;
};

} // namespace distridb
