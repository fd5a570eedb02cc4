#pragma once

// The repeat ids of the last ten datagrams received: a datagram whose id is
// among them was seen already (the same query arrives once per interface
// and once per module that forwards it). Receive thread only.

#include <array>
#include <cstddef>
#include <cstdint>

class RepeatFilter {
  public:
    // True when `rd` is one of the last ten; otherwise it is remembered.
    bool seen(uint16_t rd);

  private:
    std::array<uint16_t, 10> ring_{};
    size_t next_ = 0;
};
