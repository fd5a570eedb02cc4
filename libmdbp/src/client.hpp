#pragma once

#include <libmdbp/protocol.hpp>

#include <libmdbp/client.h>
#include <libmdbp/connections.hpp>
#include <libtul/handles.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace mdbp {

enum class Outcome {
    answered, // the response arrived; its content is in the outputs
    sent,     // sent from the receive thread, which cannot wait for its own reads
    failed,   // status record says why
};

// Sends a request and waits for the response of the paired type with that
// type's deadline. Result is filled for the status responses, payload (none
// for an empty one) for the member responses.
Outcome remote_request(std::uint8_t type, std::string_view payload, Result *result, tul::JsonPtr *payload_out);

// The request with a JSON body (null: out of memory, in the status
// record). True when the answer is in the outputs; otherwise early is what
// the calling API function returns: 0 when it failed, 1 when the request
// was only sent (from the receive thread).
bool request_answered(std::uint8_t type, const tul::JsonPtr &body, Result *result, tul::JsonPtr *payload_out,
                      int &early);

// Replaces every type's response deadline (zero restores them), so tests
// can see a time-out without waiting seconds.
void client_set_response_timeout(std::chrono::milliseconds timeout);
// Divides every type's own deadline (1 restores them), so tests see how
// the deadlines of the types compare without waiting for them.
void client_set_timeout_divisor(int divisor);

} // namespace mdbp
