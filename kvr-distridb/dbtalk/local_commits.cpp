// This module's commits until every peer confirmed them.
#include "dbtalk/local_commits.hpp"

#include <libtul/log.h>

#include <algorithm>

namespace distridb {

namespace {

constexpr const char *kTag = "DBTALK-SYNC";

} // namespace

void LocalCommits::note(const Entry &entry) {
    if (!entry.recorded())
        return;
    std::lock_guard lock(mutex_);
    commits_.push_back(Commit{entry.at, entry.type, entry.bytes, {}});
    bytes_ += entry.bytes.size();
    while (commits_.size() > 1 && (commits_.size() > kMaxCommits || bytes_ > kMaxBytes)) {
        bytes_ -= commits_.front().bytes.size();
        commits_.pop_front();
        // Counted, and logged now and then: a peer that never confirms would
        // otherwise fill the log. A module that has heard of no peer (a
        // site of one) has nobody whose copy could lose them: no warning.
        if (!peers_.empty() && ++dropped_ % 1000 == 1)
            tul_log_warning(kTag, "Unconfirmed local commits over the bound: %zu dropped so far, a full copy may "
                                  "lose them\n",
                            dropped_);
    }
}

void LocalCommits::note_peer(const std::string &peer) {
    std::lock_guard lock(mutex_);
    peers_.insert(peer);
}

void LocalCommits::confirmed(const std::string &peer, Position at, const std::string &generation) {
    std::lock_guard lock(mutex_);
    peers_.insert(peer);
    for (Commit &commit : commits_)
        if (commit.at == at)
            commit.confirmed_by[peer] = generation;
    prune_locked();
}

void LocalCommits::prune_locked() {
    // Oldest first: a commit stays while an older one still waits, which
    // keeps the order the commits are re-applied in.
    auto everyone = [this](const Commit &commit) {
        return std::all_of(peers_.begin(), peers_.end(),
                           [&](const std::string &peer) { return commit.confirmed_by.count(peer) != 0; });
    };
    while (!commits_.empty() && !peers_.empty() && everyone(commits_.front())) {
        bytes_ -= commits_.front().bytes.size();
        commits_.pop_front();
    }
}

std::vector<LocalCommits::Commit> LocalCommits::take_unconfirmed(const std::string &peer,
                                                                const std::string &generation) {
    std::lock_guard lock(mutex_);
    std::vector<Commit> taken;
    std::deque<Commit> kept;
    for (Commit &commit : commits_) {
        const auto by = commit.confirmed_by.find(peer);
        if (by != commit.confirmed_by.end() && by->second == generation) {
            kept.push_back(std::move(commit));
        } else {
            bytes_ -= commit.bytes.size();
            taken.push_back(std::move(commit));
        }
    }
    commits_.swap(kept);
    return taken;
}

void LocalCommits::clear() {
    std::lock_guard lock(mutex_);
    commits_.clear();
    bytes_ = 0;
}

std::size_t LocalCommits::size() const {
    std::lock_guard lock(mutex_);
    return commits_.size();
}

} // namespace distridb
