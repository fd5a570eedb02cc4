#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace pipe_test {

using namespace std::chrono_literals;

// Long enough for any thread on a loaded machine to get somewhere; a call
// that takes longer is stuck.
constexpr auto kDeadline = 5s;
// How long a call must stay unfinished to count as blocked.
constexpr auto kBlocked = 200ms;

// Elements numbered from `first`: every byte depends on the number and its
// offset, so a shifted, torn or reordered element does not compare equal.
inline std::vector<std::byte> numbered(std::size_t element_size, std::uint32_t first, std::size_t count) {
    std::vector<std::byte> out(element_size * count);
    for (std::size_t e = 0; e < count; ++e) {
        const std::uint32_t number = first + static_cast<std::uint32_t>(e);
        for (std::size_t i = 0; i < element_size; ++i)
            out[e * element_size + i] = static_cast<std::byte>((number * 131u + i * 7u + (number >> 8)) & 0xffu);
    }
    return out;
}

// A call running on its own thread. A call still stuck when the test ends
// is abandoned rather than waited for, so that a failing test reports instead
// of hanging.
template <typename T> class Pending {
  public:
    template <typename F>
    explicit Pending(F &&call) : future_(std::make_unique<std::future<T>>(std::async(std::launch::async, std::forward<F>(call)))) {}
    Pending(Pending &&) = default;
    Pending &operator=(Pending &&) = default;
    ~Pending() {
        if (future_ && future_->valid() && !done())
            static_cast<void>(future_.release());
    }

    bool finishes(std::chrono::milliseconds within = kDeadline) const {
        return future_->wait_for(within) == std::future_status::ready;
    }
    bool stays_blocked() const { return future_->wait_for(kBlocked) == std::future_status::timeout; }
    bool done() const { return future_->wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    T get() { return future_->get(); }

  private:
    std::unique_ptr<std::future<T>> future_;
};

template <typename F> auto start(F &&call) { return Pending<std::invoke_result_t<F>>(std::forward<F>(call)); }

} // namespace pipe_test
