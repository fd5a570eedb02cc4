#pragma once

#include <functional>
#include <string>
#include <vector>

// The requests to the platform behind the exported helpers. Each sets the
// calling thread's error state and returns false when no answer came.
namespace nb::transport {

// Once per process, from whichever thread comes first.
void init_curl();

enum class BodyUse { borrow, copy };

bool post_json(const std::string &path, const std::string &body, BodyUse use, long *status);
bool post_multipart(const std::string &path, const std::string &body, const std::vector<std::string> &files,
                    long *status);

// The status, or 0 when no answer came; run on a library thread.
using Completion = std::function<void(long)>;
// False (error state set) when the queue is full or no thread can start.
bool post_json_async(const std::string &path, std::string body, Completion completion);
bool drain(long timeout_ms);

// Overwrites a text that held the device key before it is freed.
void wipe(std::string &text);

} // namespace nb::transport
