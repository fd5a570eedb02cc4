// Structural check of a change set before the SQLite session reader sees it.
#include "db/changeset_check.hpp"

#include <cstddef>
#include <cstdint>

namespace distridb {

namespace {

// Operation codes of a change record (the engine's INSERT, DELETE, UPDATE).
constexpr std::uint8_t kInsert = 18;
constexpr std::uint8_t kDelete = 9;
constexpr std::uint8_t kUpdate = 23;
constexpr std::uint8_t kTableHeader = 'T';
// More than any table may have; a larger count is corruption.
constexpr std::uint64_t kMaxColumns = 32767;

class Reader {
  public:
    Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ == size_; }
    bool byte(std::uint8_t &out) {
        if (at_ >= size_)
            return false;
        out = data_[at_++];
        return true;
    }
    bool skip(std::uint64_t count) {
        if (count > size_ - at_)
            return false;
        at_ += static_cast<std::size_t>(count);
        return true;
    }
    // The engine's variable-length integer: up to nine bytes, seven bits
    // each with the high bit set while more follow, eight in the ninth.
    bool varint(std::uint64_t &out) {
        out = 0;
        for (int i = 0; i < 9; ++i) {
            std::uint8_t b;
            if (!byte(b))
                return false;
            if (i == 8) {
                out = (out << 8) | b;
                return true;
            }
            out = (out << 7) | (b & 0x7F);
            if (!(b & 0x80))
                return true;
        }
        return true;
    }
    // A NUL-terminated, non-empty name.
    bool name() {
        const std::size_t start = at_;
        while (at_ < size_ && data_[at_] != 0)
            ++at_;
        if (at_ >= size_ || at_ == start)
            return false;
        ++at_;
        return true;
    }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// One value; "undefined" (an unchanged column) only where allowed.
bool value(Reader &in, bool undefined_allowed) {
    std::uint8_t type;
    if (!in.byte(type))
        return false;
    switch (type) {
    case 0: return undefined_allowed;
    case 1:
    case 2: return in.skip(8);
    case 3:
    case 4: {
        std::uint64_t length;
        return in.varint(length) && in.skip(length);
    }
    case 5: return true;
    default: return false;
    }
}

bool values(Reader &in, std::uint64_t count, bool undefined_allowed) {
    for (std::uint64_t i = 0; i < count; ++i)
        if (!value(in, undefined_allowed))
            return false;
    return true;
}

} // namespace

bool changeset_well_formed(const void *bytes, int size) {
    if (size < 0 || (size > 0 && !bytes))
        return false;
    Reader in(static_cast<const std::uint8_t *>(bytes), static_cast<std::size_t>(size));
    std::uint64_t columns = 0;
    bool in_table = false;
    while (!in.done()) {
        std::uint8_t code = 0;
        in.byte(code);
        if (code == kTableHeader) {
            if (!in.varint(columns) || columns == 0 || columns > kMaxColumns)
                return false;
            // Per column 0, or its place in the primary key counted from 1
            // (a key of several columns numbers them).
            for (std::uint64_t i = 0; i < columns; ++i) {
                std::uint8_t primary_key;
                if (!in.byte(primary_key) || primary_key > columns)
                    return false;
            }
            if (!in.name())
                return false;
            in_table = true;
            continue;
        }
        std::uint8_t indirect;
        if (!in_table || !in.byte(indirect) || indirect > 1)
            return false;
        bool ok = false;
        switch (code) {
        case kInsert: ok = values(in, columns, false); break;
        case kDelete: ok = values(in, columns, false); break;
        case kUpdate: ok = values(in, columns, true) && values(in, columns, true); break;
        default: return false;
        }
        if (!ok)
            return false;
    }
    return true;
}

} // namespace distridb
