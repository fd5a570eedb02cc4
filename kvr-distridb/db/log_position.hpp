#pragma once

// Positions in the shared sequence of replicated changes, and one entry of
// that sequence.
#include <compare>
#include <cstdint>
#include <string>

namespace distridb {

struct Position {
    std::int64_t term = 0;
    std::int64_t log_index = 0;
    // Term first, log index second.
    friend auto operator<=>(const Position &, const Position &) = default;
};

enum EntryType : int { kEntrySql = 0, kEntryMeta = 1 };

// A change recorded in the local log: it moved the local position from
// prev to at. Empty bytes: nothing changed, nothing was recorded.
struct Entry {
    Position prev;
    Position at;
    int type = kEntrySql;
    std::string bytes;
    bool recorded() const { return !bytes.empty(); }
};

} // namespace distridb
