#pragma once

// This module's own commits that a peer may not hold yet. A full copy from
// a peer replaces the whole database, so whatever this module committed and
// that peer never confirmed is re-applied on top of the copy; a commit goes
// once every peer heard from has confirmed it. A confirmation holds only for
// the database the peer had when it confirmed: each peer names that database
// by a generation that changes whenever it installs a copy, since the copy
// may lack what it confirmed before.
#include "db/log_position.hpp"

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace distridb {

class LocalCommits {
  public:
    struct Commit {
        Position at;
        int type = kEntrySql;
        std::string bytes;
        // peer -> the peer's generation when it confirmed
        std::map<std::string, std::string> confirmed_by;
    };
    // The bounds of what is kept; past them the oldest commit goes, with a
    // log line.
    static constexpr std::size_t kMaxCommits = 8192;
    static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

    // An entry this module committed and announced.
    void note(const Entry &entry);
    // A peer is part of the group: commits wait for its confirmation too.
    void note_peer(const std::string &peer);
    // The peer applied our entry at `at` to its database of `generation`.
    void confirmed(const std::string &peer, Position at, const std::string &generation);
    // Takes out the commits the peer never confirmed in its database of
    // `generation`, oldest first.
    std::vector<Commit> take_unconfirmed(const std::string &peer, const std::string &generation);
    // Joining a group: nothing of ours is to survive.
    void clear();
    std::size_t size() const;

  private:
    void prune_locked();

    mutable std::mutex mutex_;
    std::deque<Commit> commits_;
    std::set<std::string> peers_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
};

} // namespace distridb
