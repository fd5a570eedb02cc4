/*
 * Looks an id up in a small fixed ring and, when it is new, stores it over the oldest entry.
 */
#include "datagram/repeat_filter.h"

#include <algorithm>

bool RepeatFilter::seen(uint16_t rd) {
    if (std::find(ring_.begin(), ring_.end(), rd) != ring_.end())
        return true;
    ring_[next_] = rd;
    // Slot 9 is followed by slot 0, so the eleventh new id replaces the first.
    next_ = (next_ + 1) % ring_.size();
    return false;
}
