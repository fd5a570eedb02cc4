#pragma once

// What waits to be published on the local broker, and the codes published
// but not yet seen coming back from it.
//
// The broker hands every message back to its publisher, and this module
// decides a code of one of its own readers only when that copy arrives. So
// a code whose copy came back is decided; one whose copy did not come back
// before its connection broke was decided nowhere and goes out again on the
// next connection. A code that cannot be handed over within the decision
// bound is refused at its reader instead, never left hanging: a door must
// not open for someone who has walked away.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace olep_outbox {

using Clock = std::chrono::steady_clock;

struct Message {
    std::string topic; // full topic
    std::string payload;
    // Non-zero: a code read at this reader.
    int64_t code_reader = 0;
    Clock::time_point queued{};
    uint64_t seq = 0;
};

// Bounds of the queue: messages and payload bytes.
constexpr std::size_t kMaxMessages = 1024;
constexpr std::size_t kMaxBytes = 1 << 20;
// Codes awaiting their copy from the broker.
constexpr std::size_t kMaxAwaiting = 1024;

// Queues a message, never waiting. A full queue refuses it: a code is
// refused at its reader, anything else dropped, each with its log line.
void push(Message message);

// The sender's next message, waiting up to wait_ms while there is none to
// send. Meanwhile codes too old to be sent or too long without their copy
// are refused, and codes of a broken connection queued again at the front.
// ready: the current connection is acknowledged; session: its number.
// A code of this module's reader comes back tracked (awaiting its copy).
std::optional<Message> next(bool ready, uint32_t session, int wait_ms);

// The tracked message went out on that connection.
void published(uint64_t seq, uint32_t session);
// The client refused the message: it goes back to the front.
void put_back(Message message);

// A message the broker delivered on the current connection. False when it
// is the late copy of a code already refused, which must not be decided.
// For a code read here, arrived is set to when it was read.
bool delivered(const char *topic, std::size_t topic_length, const void *payload, std::size_t payload_length,
               uint32_t session, Clock::time_point *arrived = nullptr);

// Codes read here that wait to be sent or for their copy from the broker
// (refused ones not counted).
std::size_t codes_waiting();

// The sender's wait ends (a connection is ready).
void wake();

// Tests: forgets everything queued and awaited.
void clear();
std::size_t queued_count();
std::size_t awaiting_count();

} // namespace olep_outbox
