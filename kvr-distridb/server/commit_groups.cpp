#include "server/commit_groups.hpp"

namespace distridb {

void CommitGroups::submit(Item &item) {
    std::unique_lock lock(mutex_);
    waiting_.push_back(&item);
    changed_.wait(lock, [&] { return item.done || (!committing_ && !item.taken); });
    if (item.done)
        return;
    committing_ = true;
    std::vector<Item *> group;
    group.swap(waiting_);
    for (Item *member : group)
        member->taken = true;
    lock.unlock();

    commit_(group);
    // Taken before the next commit may start: groups are delivered in the
    // order they were committed.
    std::unique_lock delivering(deliver_mutex_);
    lock.lock();
    committing_ = false;
    lock.unlock();
    changed_.notify_all();

    deliver_(group);
    delivering.unlock();
    lock.lock();
    for (Item *member : group)
        member->done = true;
    lock.unlock();
    changed_.notify_all();
}

} // namespace distridb
